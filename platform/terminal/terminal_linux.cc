// Which terminal is the sysop's, its raw mode and its restoration, and its keys. The
// drawing is in terminal_draw_linux.cc, the signals in terminal_signal_linux.cc.
#include "platform/terminal/terminal_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/pc/console.h"
#include "platform/pc/exit.h"
#include "platform/pc/keyboard.h"
#include "platform/process/linux.h"
#include "platform/process/own_terminal_linux.h"
#include "platform/process/stdio_hangup_linux.h"
#include "platform/process/wait_linux.h"
#include "platform/terminal/charset_linux.h"
#include "platform/terminal/render.h"
#include "platform/terminal/terminal_state_linux.h"

namespace terminal {

int gLocalRun = -1;
int gLinkIn = -1, gLinkOut = -1;
bool gLinkNoted = false;
bool gDecisionOpen = true;
bool gDrawn = false;

int gCandidateFd = -1;
int gConsoleFd = -1;

struct termios gSaved;
volatile int gSignalFd = -1;
bool gLinuxConsole = false;

namespace {

// How long the rest of an escape sequence may take to follow its ESC: a terminal sends
// a sequence in one write, a person does not type a second key this fast after Escape.
constexpr int kEscapeWaitMs = 40;

bool gGone = false;  // the sysop's terminal has vanished
bool gHaltIssued = false;
bool gRaw = false;
int gSavedFlags = -1;  // the console descriptor's flags before O_NONBLOCK

KeyDecoder gDecoder;

bool gCandidateIsCtty = false;  // opened through /dev/tty

bool SameFile(int a, int b) {
  if (a < 0 || b < 0) return false;
  struct stat sa, sb;
  if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
  if (S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode)) return sa.st_rdev == sb.st_rdev;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

// A descriptor opened through /dev/tty shows that node's device number, not the
// terminal's; the controlling terminal is the one descriptor for which tcgetpgrp
// succeeds.
bool IsCandidate(int fd) {
  if (fd < 0 || gCandidateFd < 0) return false;
  if (gCandidateIsCtty) return isatty(fd) && tcgetpgrp(fd) != -1;
  return SameFile(fd, gCandidateFd);
}

void SetRaw(int fd) {
  struct termios raw = gSaved;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &raw);
}

namespace {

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
  gOut.reserve(64 * 1024);  // made once a terminal is the console: a headless door keeps none
  gOut += "\x1b[?7l";       // no wrap: a cell at the right edge never scrolls the screen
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

}  // namespace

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
  // A remote run's console is a terminal a shell started the door on: the door leads the
  // terminal's foreground process group. A door that sits in the process group of a
  // board started in that terminal, or that has no controlling terminal and merely
  // inherited one, would draw over the board's own screen and leave it raw. (Before the
  // run is known, a message that ends it still shows where the door was started.)
  if (console && gLocalRun == 0 && !(gCandidateIsCtty && DoorLeadsForeground(gCandidateFd)))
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
  LeaveConsole();
  gStalled = gResync = gWantOut = false;  // also when no console was taken
  gOut.clear();
  gDrawn = true;  // no later revision of the decision
}

// Ctrl-C: a pending break, and the key 03h in the queue as a PC's keyboard buffer holds
// it, so that a loop that only polls for keys reads it and meets the break at once.
void BreakKey() {
  ConsoleSignalBreak();
  ConsoleQueueKey(3);
}

namespace {

void Sink(DecodedKey key, void*) {
  switch (key.kind) {
    case KeyKind::kChar:
      ConsoleQueueKey(key.code);
      break;
    case KeyKind::kExtended:
      ConsoleQueueExtendedKey(key.code);
      break;
    case KeyKind::kBreak:
      BreakKey();
      break;
  }
}

}  // namespace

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

namespace {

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
  BuildRestoreSeq();  // for the screen as the door leaves it
  RestoreTerminal();
}

// A local run whose terminal vanished, or that the board or the system told to stop
// (SIGHUP, SIGTERM), ends at the next wait: nobody is there to answer it. So does a
// remote run whose port did not open (its message's pause), which has no carrier whose
// loss would end it. The drawing goes on until the end when the terminal is still there.
// A Ctrl-C whose signal ended an earlier sleep becomes its break here: that wait must not
// sleep (a door with nobody to show its status line to sleeps up to a minute).
bool BeforeWait() {
  const bool broke = TerminalCheckSignals();
  if (gConsoleHungUp) {
    gConsoleHungUp = 0;
    TerminalGone();
  }
  const bool noLink = gLinkNoted && gLinkIn < 0 && gLinkOut < 0;
  if ((gLocalRun == 0 && !noLink) || gHaltIssued || ProgramEnding()) return broke;
  // Before the run is decided the waits are the pauses of start-up messages, which end
  // at a stop request themselves (HostDelay) so that the run keeps its message's code.
  if (gLocalRun < 0 && !gGone) return broke;
  if (gGone || LinuxHangupRequested()) {
    gHaltIssued = true;
    ConsoleKeyboardGone();
    ProgramHalt(0);
  }
  return broke;
}

// The name of the terminal on `fd` as the kernel gives it (ttyname without its search
// of /dev when /proc is not there, and without its 14 KB of code in every door), or ""
// when that name is not the same terminal.
std::string TerminalName(int fd) {
  char path[32], name[256];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(path, name, sizeof name - 1);
  if (n <= 0) return "";
  name[n] = 0;
  struct stat byName, byFd;
  if (stat(name, &byName) != 0 || fstat(fd, &byFd) != 0 || byName.st_ino != byFd.st_ino ||
      byName.st_dev != byFd.st_dev)
    return "";
  return name;
}

}  // namespace

}  // namespace terminal

using namespace terminal;

void TerminalStart() {
  const char* term = std::getenv("TERM");
  gLinuxConsole = term && std::strncmp(term, "linux", 5) == 0;
  gCandidateFd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  gCandidateIsCtty = gCandidateFd >= 0;
  if (gCandidateFd < 0 && isatty(1)) {
    const std::string name = TerminalName(1);
    if (!name.empty()) gCandidateFd = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (gCandidateFd < 0) gCandidateFd = fcntl(1, F_DUPFD_CLOEXEC, 3);
  }
  BuildRestoreSeq();

  StartSignals();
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
// The serial layer's way to say it (linux.h): the terminal keeps the link's descriptors.
void LinuxNoteLinkDescriptors(int inFd, int outFd) {
  StdioHangupWatchStop();  // the driver watches the link itself
  TerminalNoteLink(inFd, outFd);
}

bool TerminalHasKeyboard() {
  if (gDecisionOpen && !gDrawn) Decide();
  return gConsoleFd >= 0;
}

bool TerminalHeadless() { return !TerminalHasKeyboard(); }

bool TerminalFdIsLinkOrConsole(int fd) {
  if (gLinkNoted) {
    if (SameFile(fd, gLinkIn) || SameFile(fd, gLinkOut)) return true;
  } else if (gLocalRun != 1) {
    if (SameFile(fd, 0) || SameFile(fd, 1)) return true;  // the serial layer's default
  }
  return IsCandidate(fd);
}
