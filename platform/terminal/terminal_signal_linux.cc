// The sysop's terminal's signals: Ctrl-C, a new size, the return from a stop, the
// restoration on a fatal signal, and the SIGHUP of a terminal that went away.
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <iterator>

#include "platform/process/linux.h"
#include "platform/terminal/terminal_linux.h"
#include "platform/terminal/terminal_state_linux.h"

namespace terminal {

volatile sig_atomic_t gSigWinch = 0, gSigCont = 0;
volatile sig_atomic_t gConsoleHungUp = 0;
// The signals a hang-up brings come at once (the kernel's, a shell's passing on); a
// SIGHUP sent long after is the board's.
volatile time_t gHangupSeenAt = 0;

namespace {

constexpr time_t kHangupSignalsWithin = 2;

volatile sig_atomic_t gSigInt = 0;
// A SIGHUP that is the sysop's terminal going away (see ConsoleHangupFilter).
volatile sig_atomic_t gHupIsConsoles = 0;

void OnInterrupt(int) {
  gSigInt = 1;
  LinuxNoteSignal();
}
void OnWinch(int) {
  gSigWinch = 1;
  LinuxNoteSignal();
}
void OnCont(int) {
  gSigCont = 1;
  LinuxNoteSignal();
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,    SIGABRT,
                                 SIGQUIT, SIGTRAP, SIGSYS,  SIGUSR1,   SIGUSR2,
                                 SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};

// Restores the terminals (only async-signal-safe calls): what others registered (the
// serial lines, the console socket's name), then the sysop's own; then lets the signal do
// what it did before.
void OnFatal(int sig, siginfo_t* info, void*) {
  LinuxRestoreOnSignal();
  int fd = gSignalFd;
  if (fd >= 0) {
    // The descriptor is non-blocking: this takes only what the terminal accepts at once.
    ssize_t ignored = write(fd, gRestoreSeq, gRestoreLen);
    (void)ignored;
    tcsetattr(fd, TCSANOW, &gSaved);
    gSignalFd = -1;
  }
  LinuxPassOnSignal(sig, info);
}

void Handle(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  LinuxCatchSignal(sig, sa);  // no SA_RESTART: a wait in progress returns
}

// A SIGHUP in a remote run whose sysop's terminal is apart from the caller's link, when
// that terminal has hung up (the kernel's signal for a controlling terminal that went
// away, or a shell passing it on), ends the local console only: the caller goes on.
// Called from the SIGHUP handler: poll and clock_gettime are async-signal-safe.
bool ConsoleHangupFilter(int code) {
  if (!gHupIsConsoles) return false;
  const int fd = gCandidateFd;
  bool hungUp = code == SI_KERNEL;
  if (!hungUp && fd >= 0) {
    struct pollfd p = {fd, POLLIN, 0};
    hungUp = poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
    if (hungUp) {
      const time_t now = MonotonicSeconds();
      if (gHangupSeenAt == 0) gHangupSeenAt = now;
      hungUp = now - gHangupSeenAt <= kHangupSignalsWithin;
    }
  }
  if (hungUp) {
    // The kernel's signal is itself the moment the terminal went: the door may not have
    // read the terminal's end yet, and may never (it drops the terminal at its next wait).
    if (gHangupSeenAt == 0) gHangupSeenAt = MonotonicSeconds();
    gConsoleHungUp = 1;
  }
  return hungUp;
}

}  // namespace

time_t MonotonicSeconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec;
}

void StartSignals() {
  Handle(SIGINT, OnInterrupt);
  Handle(SIGWINCH, OnWinch);
  Handle(SIGCONT, OnCont);
  LinuxCatchEndingSignals(kFatalSignals, std::size(kFatalSignals), OnFatal);
  LinuxSetHangupFilter(ConsoleHangupFilter);
}

void UpdateHangupRule() {
  bool apart = gLocalRun == 0 && gCandidateFd >= 0;
  if (apart) {
    int in = gLinkNoted ? gLinkIn : 0;
    int out = gLinkNoted ? gLinkOut : 1;
    apart = !IsCandidate(in) && !IsCandidate(out);
  }
  gHupIsConsoles = apart ? 1 : 0;
}

}  // namespace terminal

bool TerminalCheckSignals() {
  if (!terminal::gSigInt) return false;
  terminal::gSigInt = 0;
  terminal::BreakKey();
  return true;
}
