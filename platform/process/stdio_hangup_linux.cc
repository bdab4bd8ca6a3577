#include "platform/process/stdio_hangup_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

#include "platform/process/linux.h"
#include "platform/process/wait_linux.h"

namespace {

bool gWatching = false;
bool gHungUp = false;
int gFds[2] = {-1, -1};  // duplicates of standard input and output, when watched

void CloseDuplicates() {
  for (int& fd : gFds) {
    if (fd < 0) continue;
    WaitRemoveSource(fd);
    close(fd);
    fd = -1;
  }
}

void OnReady(short) {
  // Only the end of the other side is asked for (a socket's POLLRDHUP) or reported
  // unasked (POLLHUP, POLLERR): any of them is the caller gone. A descriptor at its end
  // stays ready, so it is watched no more.
  gHungUp = true;
  CloseDuplicates();
}

bool Watchable(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && isatty(fd));
}

bool SameFile(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

void StdioHangupWatchStart() {
  gWatching = true;
  for (int fd : {0, 1}) {
    if (!Watchable(fd) || (fd == 1 && gFds[0] >= 0 && SameFile(0, 1))) continue;
    const int dup = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (dup < 0) continue;
    gFds[fd] = dup;
    WaitAddSource(dup, POLLRDHUP, OnReady);
  }
}

void StdioHangupWatchStop() {
  gWatching = false;
  CloseDuplicates();
}

bool StdioHangupEndsPause() { return gWatching && (gHungUp || LinuxHangupRequested()); }
