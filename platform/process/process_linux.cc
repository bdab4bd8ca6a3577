// Leaving the process on Linux: the registered clean-ups, then _exit with the code.
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <csignal>
#include <cstdio>

#include "platform/pc/host.h"
#include "platform/process/linux.h"

namespace {
constexpr int kMaxCleanups = 16;
void (*gCleanups[kMaxCleanups])();
int gCleanupCount = 0;
int gExitCode = 0;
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

bool LinuxCatchSignal(int sig, const struct sigaction& action, struct sigaction* old) {
  // One call installs the action and reads the one before; an inherited "ignore" is put
  // back at once (the door's start-up blocks signals meanwhile, so none slips through).
  struct sigaction was {};
  if (sigaction(sig, &action, &was) != 0) return false;
  if (!(was.sa_flags & SA_SIGINFO) && was.sa_handler == SIG_IGN) {
    sigaction(sig, &was, nullptr);
    return false;
  }
  if (old) *old = was;
  return true;
}

namespace {
// The actions found for the ending signals that were not the default, to put back (a
// table by signal number would be ten kilobytes of every door's memory). After exec
// they all are (a caught signal is reset, an ignored one is left alone), so that the
// table stays untouched.
constexpr int kMaxEndingSignals = 24;
struct Ending {
  int sig;
  struct sigaction was;
};
LINUX_APART_BSS("ending_signals") Ending gOldActions[kMaxEndingSignals];
int gOldActionCount = 0;

bool IsDefault(const struct sigaction& a) {
  return !(a.sa_flags & SA_SIGINFO) && a.sa_handler == SIG_DFL;
}
}  // namespace

void LinuxCatchEndingSignals(const int* sigs, size_t count,
                             void (*handler)(int, siginfo_t*, void*)) {
  for (size_t i = 0; i < count; ++i) {
    struct sigaction sa {};
    sa.sa_sigaction = handler;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    // One inherited as ignored stays so, and needs no entry; nor does the default, what
    // LinuxPassOnSignal puts back for a signal it finds none for.
    struct sigaction was {};
    if (!LinuxCatchSignal(sigs[i], sa, &was) || IsDefault(was)) continue;
    if (gOldActionCount == kMaxEndingSignals) {
      sigaction(sigs[i], &was, nullptr);  // no room to put it back later: left as it was
      continue;
    }
    gOldActions[gOldActionCount++] = {sigs[i], was};
  }
}

void LinuxPassOnSignal(int sig, const siginfo_t* info) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  const struct sigaction* was = &dfl;
  for (int i = 0; i < gOldActionCount; ++i)
    if (gOldActions[i].sig == sig) was = &gOldActions[i].was;
  sigaction(sig, was, nullptr);
  bool fault = sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL;
  if (!fault || info == nullptr || info->si_code <= 0) raise(sig);
}

volatile sig_atomic_t gLinuxSignalsNoted = 0;

namespace {
volatile sig_atomic_t gWakeFd = -1;
bool gWakeTried = false;
}  // namespace

void LinuxNoteSignal() {
  gLinuxSignalsNoted = gLinuxSignalsNoted + 1;
  const int fd = gWakeFd;
  if (fd < 0) return;
  const int saved = errno;  // a handler must leave errno as it found it
  const uint64_t one = 1;
  ssize_t ignored = write(fd, &one, sizeof one);  // a full counter already wakes
  (void)ignored;
  errno = saved;
}

int LinuxWakeFd() {
  if (!gWakeTried) {
    gWakeTried = true;
    gWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  return gWakeFd;
}

void LinuxDrainWake() {
  uint64_t count;
  ssize_t ignored = read(gWakeFd, &count, sizeof count);
  (void)ignored;
}

int LinuxPollWoken(pollfd* fds, nfds_t n, long long leftMs) {
  constexpr long long kUnwokenSliceMs = 50;
  const int wake = LinuxWakeFd();
  if (wake >= 0) fds[n] = {wake, POLLIN, 0};
  const long long sleepMs = wake >= 0 || leftMs < kUnwokenSliceMs ? leftMs : kUnwokenSliceMs;
  const int r = poll(fds, wake >= 0 ? n + 1 : n, static_cast<int>(sleepMs));
  // The wait core still answers the signal: it counts them apart from the descriptor.
  if (r > 0 && wake >= 0 && fds[n].revents) {
    LinuxDrainWake();
    return r - 1;
  }
  return r;
}

namespace {
volatile sig_atomic_t gHangup = 0;
volatile sig_atomic_t gHangupSignal = 0;  // the first of SIGHUP and SIGTERM that came
bool (*gHangupFilter)(int code) = nullptr;

constexpr int kMaxHangupClears = 3;  // the serial driver's quick status and its two send paths
volatile sig_atomic_t* gHangupClears[kMaxHangupClears] = {};

void OnHangup(int sig, siginfo_t* info, void*) {
  LinuxNoteSignal();
  if (sig == SIGHUP && gHangupFilter && gHangupFilter(info ? info->si_code : SI_USER)) return;
  if (gHangupSignal == 0) gHangupSignal = sig;
  gHangup = 1;
  for (volatile sig_atomic_t* w : gHangupClears)
    if (w) *w = -1;
}
}  // namespace

void LinuxClearOnHangup(volatile sig_atomic_t* word) {
  for (volatile sig_atomic_t*& w : gHangupClears) {
    if (w == word) return;
    if (!w) {
      w = word;
      return;
    }
  }
}

void LinuxSetHangupFilter(bool (*filter)(int code)) { gHangupFilter = filter; }

void LinuxWatchHangupSignals() {
  struct sigaction sa {};
  sa.sa_sigaction = OnHangup;
  sa.sa_flags = SA_SIGINFO;  // no SA_RESTART: a wait in progress returns
  sigemptyset(&sa.sa_mask);
  LinuxCatchSignal(SIGHUP, sa);
  LinuxCatchSignal(SIGTERM, sa);
  signal(SIGPIPE, SIG_IGN);
}

bool LinuxHangupRequested() { return gHangup != 0; }
bool LinuxStopRequested() { return gHangupSignal == SIGTERM; }

namespace {
constexpr long long kBoardLogWaitMs = 100;
bool gBoardLogStuck = false;

long long MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

bool LinuxBoardLogWrite(const char* data, size_t len) {
  const long long deadline = MonotonicMs() + (gBoardLogStuck ? 0 : kBoardLogWaitMs);
  while (len > 0) {
    // A line is far below a pipe's atomic size: once poll says there is room, the write
    // takes it without waiting.
    pollfd p{2, POLLOUT, 0};
    long long left = deadline - MonotonicMs();
    int r = poll(&p, 1, static_cast<int>(left > 0 ? left : 0));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) gBoardLogStuck = true;
    if (r <= 0 || !(p.revents & POLLOUT)) return false;
    ssize_t n = write(2, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  gBoardLogStuck = false;
  return true;
}

void LinuxAtTerminate(void (*cleanup)()) {
  if (gCleanupCount < kMaxCleanups) gCleanups[gCleanupCount++] = cleanup;
}

int LinuxExitCode() { return gExitCode; }

namespace {
constexpr int kMaxSignalRestorers = 4;
void (*gSignalRestorers[kMaxSignalRestorers])();
volatile sig_atomic_t gSignalRestorerCount = 0;
}  // namespace

void LinuxAtEndingSignal(void (*restore)()) {
  for (int i = 0; i < gSignalRestorerCount; ++i)
    if (gSignalRestorers[i] == restore) return;
  if (gSignalRestorerCount < kMaxSignalRestorers) {
    gSignalRestorers[gSignalRestorerCount] = restore;
    gSignalRestorerCount = gSignalRestorerCount + 1;  // counted once the slot is filled
  }
}

void LinuxRestoreOnSignal() {
  const int n = gSignalRestorerCount;
  for (int i = 0; i < n; ++i) gSignalRestorers[i]();
}

void HostTerminate(int code) {
  gExitCode = code & 0xFF;
  while (gCleanupCount > 0) gCleanups[--gCleanupCount]();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code & 0xFF);
}
