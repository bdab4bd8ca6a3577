// The drawing of the console model on the sysop's terminal: frames as the renderer
// makes them, a bounded backlog for a terminal that is slow to take them, and a full
// redraw once one that stopped reading takes output again.
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/pc/console.h"
#include "platform/terminal/render.h"
#include "platform/terminal/terminal_linux.h"
#include "platform/terminal/terminal_state_linux.h"
#include "platform/process/wait_linux.h"

namespace terminal {

// What the terminal has not taken yet waits in gOut, up to kBacklogMax (a full screen
// of the worst kind is about 32 KiB), and leaves as the terminal takes it. A terminal
// that lets more than that pile up is not reading: the backlog is dropped, nothing more
// is drawn until it can take more again, and then everything is drawn afresh.
bool gStalled = false;
bool gResync = false;
bool gWantOut = false;

RenderState gRender;
std::string gOut;

char gRestoreSeq[96];
size_t gRestoreLen = 0;

namespace {

constexpr size_t kBacklogMax = 64 * 1024;

int gBells = 0;
bool gCursorVisible = true;
bool gCursorShapeReset = false;

}  // namespace

void BuildRestoreSeq() {
  int rows = gRender.rows < kScreenRows ? gRender.rows : kScreenRows;
  std::string s = "\x1b[0m\x1b[?25h\x1b[?7h";
  if (!gLinuxConsole) s += "\x1b[0 q";
  // The shell's prompt goes below what the door left on the screen: on the row after the
  // last one in use, so that nothing scrolls away (a fatal message on the top rows); only
  // a screen used to its last row is scrolled by one.
  int last = 0;
  const uint8_t* cells = ScreenBuffer();
  for (int r = 1; r <= rows; ++r)
    for (int c = 0; c < kScreenColumns; ++c) {
      const uint8_t* cell = cells + ((r - 1) * kScreenColumns + c) * 2;
      if ((cell[0] != ' ' && cell[0] != 0) || (cell[1] & 0x70) != 0) {
        last = r;
        break;
      }
    }
  if (last < rows)
    s += "\x1b[" + std::to_string(last + 1) + ";1H";
  else
    s += "\x1b[" + std::to_string(rows) + ";1H\r\n";
  gRestoreLen = s.size() < sizeof gRestoreSeq ? s.size() : sizeof gRestoreSeq;
  std::memcpy(gRestoreSeq, s.data(), gRestoreLen);
}

void UpdateSize() {
  struct winsize ws {};
  if (gConsoleFd >= 0 && ioctl(gConsoleFd, TIOCGWINSZ, &ws) == 0)
    RenderSetSize(gRender, ws.ws_col, ws.ws_row);
  else
    RenderSetSize(gRender, 0, 0);
  BuildRestoreSeq();
}

}  // namespace terminal

using namespace terminal;

void TerminalBell() { ++gBells; }

void TerminalSetCursor(bool visible, bool defaultShape) {
  gCursorVisible = visible;
  if (defaultShape) gCursorShapeReset = true;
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
