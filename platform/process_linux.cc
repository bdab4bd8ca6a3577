// Leaving the process on Linux: the registered clean-ups, then _exit with the code.
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "platform/host.h"
#include "platform/linux.h"

namespace {
constexpr int kMaxCleanups = 16;
void (*gCleanups[kMaxCleanups])();
int gCleanupCount = 0;
}  // namespace

namespace {
volatile sig_atomic_t gInterrupted = 0;
void OnInterrupt(int) { gInterrupted = 1; }
}  // namespace

void LinuxSetupHostStart() {
  // No SA_RESTART: a read waiting at a prompt returns EINTR and sees the flag.
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
}

bool LinuxInterrupted() { return gInterrupted != 0; }

namespace {
volatile sig_atomic_t gHangup = 0;
void OnHangup(int) { gHangup = 1; }
}  // namespace

void LinuxWatchHangupSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnHangup;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGHUP, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool LinuxHangupRequested() { return gHangup != 0; }

void LinuxAtTerminate(void (*cleanup)()) {
  if (gCleanupCount < kMaxCleanups) gCleanups[gCleanupCount++] = cleanup;
}

void HostTerminate(int code) {
  while (gCleanupCount > 0) gCleanups[--gCleanupCount]();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code & 0xFF);
}
