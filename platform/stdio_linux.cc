#include <unistd.h>

#include <cerrno>

#include "platform/exit.h"
#include "platform/linux.h"
#include "platform/stdio.h"

namespace {

char gBuf[4096];
size_t gPos = 0, gEnd = 0;
bool gEof = false;

void CheckInterrupt() {
  if (LinuxInterrupted()) ProgramHalt(255);
}

// Next byte without consuming it; false at the end of the input.
bool Peek(uint8_t& c) {
  while (gPos == gEnd) {
    CheckInterrupt();
    if (gEof) return false;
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

void StdWrite(std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(1, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // standard output is gone; the answers still count
    }
  }
}

void StdReadLine(Text& line) {
  line = Text();
  uint8_t c;
  while (Peek(c)) {
    if (c == 26) return;  // Ctrl-Z marks the end of the data and is never consumed
    ++gPos;
    if (c == '\n') return;
    if (c == '\r') {
      if (Peek(c) && c == '\n') ++gPos;
      return;
    }
    line.Append(c);
  }
  CheckInterrupt();
}
