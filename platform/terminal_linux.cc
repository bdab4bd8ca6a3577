#include "platform/terminal_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "platform/charset_linux.h"
#include "platform/console.h"
#include "platform/console_socket_linux.h"
#include "platform/exit.h"
#include "platform/keyboard.h"
#include "platform/linux.h"
#include "platform/render.h"
#include "platform/wait_linux.h"

namespace {

// How long the rest of an escape sequence may take to follow its ESC: a terminal sends
// a sequence in one write, a person does not type a second key this fast after Escape.
constexpr int kEscapeWaitMs = 40;

int gLocalRun = -1;  // -1 not yet known, 0 remote, 1 local
int gLinkIn = -1, gLinkOut = -1;
bool gLinkNoted = false;
bool gDecisionOpen = true;  // inputs of the decision changed since it was made
bool gDrawn = false;        // something has been written: the decision holds for good

int gCandidateFd = -1;  // the terminal that could be the sysop's
int gConsoleFd = -1;    // the one in use; -1 headless
bool gGone = false;     // the sysop's terminal has vanished
bool gHaltIssued = false;

struct termios gSaved;
bool gRaw = false;
volatile int gSignalFd = -1;  // what the fatal-signal handler restores
int gSavedFlags = -1;         // the console descriptor's flags before O_NONBLOCK

// What the terminal has not taken yet waits in gOut, up to kBacklogMax (a full screen
// of the worst kind is about 32 KiB), and leaves as the terminal takes it. A terminal
// that lets more than that pile up is not reading: the backlog is dropped, nothing more
// is drawn until it can take more again, and then everything is drawn afresh.
constexpr size_t kBacklogMax = 64 * 1024;
bool gStalled = false;
bool gResync = false;   // a dropped backlog may have left a sequence open: cancel it first
bool gWantOut = false;  // the wait core watches the terminal for room

RenderState gRender;
std::string gOut;
KeyDecoder gDecoder;
int gBells = 0;
bool gCursorVisible = true;
bool gCursorShapeReset = false;
bool gLinuxConsole = false;  // TERM=linux: no cursor-shape sequence

// What puts the terminal back: colours, cursor, wrap, and the cursor below the screen.
char gRestoreSeq[96];
size_t gRestoreLen = 0;

volatile sig_atomic_t gSigInt = 0, gSigWinch = 0, gSigCont = 0;

// A SIGHUP that is the sysop's terminal going away (see ConsoleHangupFilter).
volatile sig_atomic_t gHupIsConsoles = 0;
volatile sig_atomic_t gConsoleHungUp = 0;
// When the terminal's hang-up was first seen (monotonic seconds, 0: not yet). The signals
// it brings come at once (the kernel's, a shell's passing on); a SIGHUP sent long after
// is the board's.
volatile time_t gHangupSeenAt = 0;
constexpr time_t kHangupSignalsWithin = 2;

bool gCandidateIsCtty = false;  // opened through /dev/tty

bool SameFile(int a, int b) {
  if (a < 0 || b < 0) return false;
  struct stat sa, sb;
  if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
  if (S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode)) return sa.st_rdev == sb.st_rdev;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Whether `fd` is the candidate terminal. A descriptor opened through /dev/tty shows
// that node's device number, not the terminal's; the controlling terminal is the one
// descriptor for which tcgetpgrp succeeds.
bool IsCandidate(int fd) {
  if (fd < 0 || gCandidateFd < 0) return false;
  if (gCandidateIsCtty) return isatty(fd) && tcgetpgrp(fd) != -1;
  return SameFile(fd, gCandidateFd);
}

void BuildRestoreSeq() {
  int rows = gRender.rows < kScreenRows ? gRender.rows : kScreenRows;
  std::string s = "\x1b[0m\x1b[?25h\x1b[?7h";
  if (!gLinuxConsole) s += "\x1b[0 q";
  s += "\x1b[" + std::to_string(rows) + ";1H\r\n";
  gRestoreLen = s.size() < sizeof gRestoreSeq ? s.size() : sizeof gRestoreSeq;
  std::memcpy(gRestoreSeq, s.data(), gRestoreLen);
}

void SetRaw(int fd) {
  struct termios raw = gSaved;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                        ICRNL | IXON | IXOFF);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &raw);
}

void UpdateSize() {
  struct winsize ws {};
  if (gConsoleFd >= 0 && ioctl(gConsoleFd, TIOCGWINSZ, &ws) == 0)
    RenderSetSize(gRender, ws.ws_col, ws.ws_row);
  else
    RenderSetSize(gRender, 0, 0);
  BuildRestoreSeq();
}

void OnKeyboardReady(short revents);

time_t MonotonicSeconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec;
}

void UseConsole(int fd) {
  if (tcgetattr(fd, &gSaved) != 0) return;  // not a terminal after all: headless
  gConsoleFd = fd;
  // A terminal that stops reading must never hold the door: every write takes only what
  // the terminal accepts at once.
  gSavedFlags = fcntl(fd, F_GETFL);
  if (gSavedFlags >= 0 && !(gSavedFlags & O_NONBLOCK)) fcntl(fd, F_SETFL, gSavedFlags | O_NONBLOCK);
  gStalled = gResync = gWantOut = false;
  SetRaw(fd);
  gRaw = true;
  gSignalFd = fd;
  UpdateSize();
  RenderSetGlyphs(gRender, TerminalCharsetIsUtf8() ? RenderGlyphs::kUtf8 : RenderGlyphs::kAscii);
  gDecoder = KeyDecoder{};
  gOut += "\x1b[?7l";  // no wrap: a cell at the right edge never scrolls the screen
  WaitAddSource(fd, POLLIN, OnKeyboardReady);
}

void PutFlagsBack(int fd) {
  if (gSavedFlags >= 0) fcntl(fd, F_SETFL, gSavedFlags);
  gSavedFlags = -1;
}

void LeaveConsole() {
  if (gConsoleFd < 0) return;
  WaitRemoveSource(gConsoleFd);
  if (gRaw) tcsetattr(gConsoleFd, TCSANOW, &gSaved);
  gRaw = false;
  gSignalFd = -1;
  PutFlagsBack(gConsoleFd);
  gConsoleFd = -1;
  gStalled = gResync = gWantOut = false;
  gOut.clear();
}

void Decide() {
  gDecisionOpen = false;
  bool console = gCandidateFd >= 0 && !gGone;
  if (console && gLocalRun == 0) {
    int in = gLinkNoted ? gLinkIn : 0;
    int out = gLinkNoted ? gLinkOut : 1;
    if (IsCandidate(in) || IsCandidate(out)) console = false;
  }
  // A door in a background job of the terminal would be stopped by the kernel at its
  // first change of the terminal's mode (SIGTTOU), and no stop request could end it
  // then. Only a local run, which cannot go on without the terminal, still takes it.
  if (console && gLocalRun != 1 && gCandidateIsCtty && tcgetpgrp(gCandidateFd) != getpgrp())
    console = false;
  if (console && gConsoleFd < 0) UseConsole(gCandidateFd);
  if (!console && gConsoleFd >= 0) LeaveConsole();
}

// The sysop's terminal is gone: no more keys, nothing more drawn. A local run ends at
// the next wait (nobody is there to answer it).
void TerminalGone() {
  if (gGone) return;
  gGone = true;
  ConsoleKeyboardGone();
  if (gConsoleFd >= 0) {
    WaitRemoveSource(gConsoleFd);
    if (gRaw) tcsetattr(gConsoleFd, TCSANOW, &gSaved);
    gRaw = false;
    gSignalFd = -1;
    PutFlagsBack(gConsoleFd);
    gConsoleFd = -1;
  }
  gStalled = gResync = gWantOut = false;
  gOut.clear();
  gDrawn = true;  // no later revision of the decision
}

// Ctrl-C: a pending break, and the key 03h in the queue as a PC's keyboard buffer holds
// it, so that a loop that only polls for keys reads it and meets the break at once.
void BreakKey() {
  ConsoleSignalBreak();
  ConsoleQueueKey(3);
}

void Sink(DecodedKey key, void*) {
  switch (key.kind) {
    case KeyKind::kChar: ConsoleQueueKey(key.code); break;
    case KeyKind::kExtended: ConsoleQueueExtendedKey(key.code); break;
    case KeyKind::kBreak: BreakKey(); break;
  }
}

void OnKeyboardReady(short revents) {
  if (gConsoleFd < 0) return;
  if ((revents & POLLOUT) && gWantOut) {
    // The terminal takes output again: the next flush writes the backlog, or draws the
    // whole screen after a stall. Until then only input is watched, or every wait would
    // return at once.
    gStalled = false;
    gWantOut = false;
    WaitAddSource(gConsoleFd, POLLIN, OnKeyboardReady);
  }
  if (!(revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) return;
  uint8_t buf[256];
  for (int rounds = 0; rounds < 16; ++rounds) {
    ssize_t n = read(gConsoleFd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {  // end of file or EIO: the terminal was closed
      if (gHangupSeenAt == 0) gHangupSeenAt = MonotonicSeconds();
      KeyDecoderIdle(gDecoder, Sink, nullptr);
      TerminalGone();
      return;
    }
    KeyDecoderFeed(gDecoder, buf, static_cast<size_t>(n), Sink, nullptr);
    if (!KeyDecoderPending(gDecoder)) return;
    struct pollfd p = {gConsoleFd, POLLIN, 0};
    if (poll(&p, 1, kEscapeWaitMs) <= 0 || !(p.revents & POLLIN)) break;
  }
  KeyDecoderIdle(gDecoder, Sink, nullptr);
}

void RestoreTerminal() {
  if (gConsoleFd < 0) return;
  bool cut = gStalled || gResync;
  if (!cut && !gOut.empty())
    cut = TerminalWriteSome(gConsoleFd, gOut.data(), gOut.size()) != static_cast<long>(gOut.size());
  gOut.clear();
  if (cut) TerminalWriteSome(gConsoleFd, "\x18", 1);
  TerminalWriteSome(gConsoleFd, gRestoreSeq, gRestoreLen);
  if (gRaw) tcsetattr(gConsoleFd, TCSANOW, &gSaved);
  gRaw = false;
  gSignalFd = -1;
  PutFlagsBack(gConsoleFd);
}

bool gExited = false;
void AtExit() {
  if (gExited) return;
  gExited = true;
  WaitFlushAll();
  RestoreTerminal();
}

// A local run whose terminal vanished, or that the board or the system told to stop
// (SIGHUP, SIGTERM), ends at the next wait: nobody is there to answer it. The drawing
// goes on until the end when the terminal is still there.
void BeforeWait() {
  TerminalCheckSignals();
  if (gConsoleHungUp) {
    gConsoleHungUp = 0;
    TerminalGone();
  }
  if (gLocalRun == 0 || gHaltIssued || ProgramEnding()) return;
  if (gGone || LinuxHangupRequested()) {
    gHaltIssued = true;
    ConsoleKeyboardGone();
    ProgramHalt(0);
  }
}

// ---- signals

void OnInterrupt(int) { gSigInt = 1; }
void OnWinch(int) { gSigWinch = 1; }
void OnCont(int) { gSigCont = 1; }

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,  SIGABRT,   SIGQUIT,
                                 SIGTRAP, SIGSYS,  SIGUSR1, SIGUSR2, SIGALRM,   SIGXCPU,
                                 SIGXFSZ, SIGVTALRM, SIGPROF};

// Restores the terminal (only async-signal-safe calls), then lets the signal do what it
// did before.
void OnFatal(int sig, siginfo_t* info, void*) {
  ConsoleSocketRemoveOnSignal();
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
  if (hungUp) gConsoleHungUp = 1;
  return hungUp;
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

}  // namespace

void TerminalStart() {
  const char* term = std::getenv("TERM");
  gLinuxConsole = term && std::strncmp(term, "linux", 5) == 0;
  gCandidateFd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  gCandidateIsCtty = gCandidateFd >= 0;
  if (gCandidateFd < 0 && isatty(1)) {
    const char* name = ttyname(1);
    if (name) gCandidateFd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (gCandidateFd < 0) gCandidateFd = fcntl(1, F_DUPFD_CLOEXEC, 3);
  }
  gOut.reserve(64 * 1024);
  BuildRestoreSeq();

  Handle(SIGINT, OnInterrupt);
  Handle(SIGWINCH, OnWinch);
  Handle(SIGCONT, OnCont);
  LinuxCatchEndingSignals(kFatalSignals, std::size(kFatalSignals), OnFatal);
  LinuxSetHangupFilter(ConsoleHangupFilter);
  WaitSetDrawFlusher(TerminalFlush);
  WaitSetBeforeWait(BeforeWait);
  LinuxAtTerminate(AtExit);
  std::atexit(AtExit);  // a plain return from main, too
}

void TerminalSetLocalRun(bool local) {
  int v = local ? 1 : 0;
  if (v != gLocalRun) gDecisionOpen = true;
  gLocalRun = v;
  UpdateHangupRule();
}

void TerminalNoteLink(int inFd, int outFd) {
  gLinkIn = inFd;
  gLinkOut = outFd;
  gLinkNoted = true;
  gDecisionOpen = true;
  UpdateHangupRule();
}

void TerminalCheckSignals() {
  if (gSigInt) {
    gSigInt = 0;
    BreakKey();
  }
}

bool TerminalHasKeyboard() {
  if (gDecisionOpen && !gDrawn) Decide();
  return gConsoleFd >= 0;
}

bool TerminalHeadless() { return !TerminalHasKeyboard(); }

void TerminalBell() { ++gBells; }

void TerminalSetCursor(bool visible, bool defaultShape) {
  gCursorVisible = visible;
  if (defaultShape) gCursorShapeReset = true;
}

bool TerminalFdIsLinkOrConsole(int fd) {
  if (gLinkNoted) {
    if (SameFile(fd, gLinkIn) || SameFile(fd, gLinkOut)) return true;
  } else if (gLocalRun != 1) {
    if (SameFile(fd, 0) || SameFile(fd, 1)) return true;  // the serial layer's default
  }
  return IsCandidate(fd);
}

long TerminalWriteSome(int fd, const char* data, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, data + done, len - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;  // the write was cut by a signal before it took anything; try once more
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      return -1;
    }
  }
  return static_cast<long>(done);
}

void TerminalFlush() {
  if (gDecisionOpen && !gDrawn) Decide();
  if (gConsoleFd < 0 || gStalled) {
    // Bells for a terminal that does not take them are dropped with the rest.
    gBells = 0;
    if (gConsoleFd < 0) gCursorShapeReset = false;
    return;
  }
  if (gSigCont) {  // back from a stop: the shell may have reset the mode and the screen
    gSigCont = 0;
    SetRaw(gConsoleFd);
    gOut += "\x1b[?7l";
    RenderInvalidate(gRender);
  }
  if (gSigWinch) {
    gSigWinch = 0;
    UpdateSize();
  }
  const ConsoleWindowRect w = ConsoleCurrentWindow();
  RenderFrame(gRender, ScreenBuffer(), w.x1 + ConsoleWhereX() - 1, w.y1 + ConsoleWhereY() - 1,
              gCursorVisible, gOut);
  if (gCursorShapeReset) {
    gCursorShapeReset = false;
    if (!gLinuxConsole) gOut += "\x1b[0 q";
  }
  for (; gBells > 0; --gBells) gOut += '\a';
  if (gOut.empty()) return;
  gDrawn = true;
  if (gResync) {
    // CAN ends a sequence the dropped backlog left open; wrapping may have gone with it.
    gOut.insert(0, "\x18\x1b[?7l");
    gResync = false;
  }
  long n = TerminalWriteSome(gConsoleFd, gOut.data(), gOut.size());
  if (n < 0) {
    TerminalGone();
    return;
  }
  gOut.erase(0, static_cast<size_t>(n));
  if (gOut.size() > kBacklogMax) {
    // Not reading: drop what it did not take; once it drains, the whole screen is drawn
    // again from the model.
    gOut.clear();
    gStalled = true;
    gResync = true;
    RenderInvalidate(gRender);
  }
  if (!gOut.empty() || gStalled) {
    gWantOut = true;
    WaitAddSource(gConsoleFd, POLLIN | POLLOUT, OnKeyboardReady);
  }
}
