#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/pc/exit.h"
#include "platform/process/linux.h"
#include "platform/pc/stdio.h"

namespace {

char gBuf[4096];
size_t gPos = 0, gEnd = 0;
bool gEof = false;
// The last line ended with a CR: an LF that follows belongs to it. It is dropped when
// the next line is read, never waited for, so that a CR-only answer over a pipe is taken
// at once and the next prompt shows before the next answer is sent.
bool gDropLf = false;

void CheckInterrupt() {
  if (LinuxInterrupted()) ProgramHalt(255);
}

// Waits until standard input can be read. A Ctrl-C that came after the last look at its
// flag would otherwise leave a read waiting for the next line: SIGINT is held from that
// look until ppoll sleeps, which lets it in.
void AwaitInput() {
  sigset_t held, old;
  sigemptyset(&held);
  sigaddset(&held, SIGINT);
  sigprocmask(SIG_BLOCK, &held, &old);
  if (!LinuxInterrupted()) {
    struct pollfd p = {0, POLLIN, 0};
    ppoll(&p, 1, nullptr, &old);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  CheckInterrupt();
}

// Next byte without consuming it; false at the end of the input.
bool Peek(uint8_t& c) {
  while (gPos == gEnd) {
    CheckInterrupt();
    if (gEof) return false;
    AwaitInput();
    ssize_t n = read(0, gBuf, sizeof gBuf);
    if (n > 0) {
      gPos = 0;
      gEnd = static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      gEof = true;
    }
  }
  c = static_cast<uint8_t>(gBuf[gPos]);
  return true;
}

}  // namespace

namespace {

void WriteTo(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // the output is gone; the answers still count
    }
  }
}

}  // namespace

void StdWrite(std::string_view text) { WriteTo(1, text); }
void StdWriteError(std::string_view text) { WriteTo(2, text); }

void StdReadLine(Text& line) {
  line = Text();
  uint8_t c;
  if (gDropLf && Peek(c) && c == '\n') ++gPos;
  gDropLf = false;
  while (Peek(c)) {
    if (c == 26) return;  // Ctrl-Z marks the end of the data and is never consumed
    ++gPos;
    if (c == '\n') return;
    if (c == '\r') {
      gDropLf = true;
      return;
    }
    line.Append(c);
  }
  CheckInterrupt();
}
