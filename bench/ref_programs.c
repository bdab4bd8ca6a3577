/* Reference programs the door's figures are measured against: plain C, linked
 * statically, so that they are the floor of what a process costs (memory, start-up,
 * wake-ups). One binary, the mode chosen by argv[1]:
 *   poll   blocks in poll(2) on standard input until it closes: the floor of waiting
 *   tick   the same, but wakes once a second, as a door that keeps its minutes current
 *          must: the floor of a waiting door's processor time
 *   minute the same, waking once a minute, at the whole second a minute after its start
 *          second, as a waiting door with nothing to watch each second does: the floor of
 *          such a door's wake-up, everything it touches gone cold in between
 *   ticktty  the 1 Hz wake-up watching what a door with a sysop's terminal watches:
 *          standard input, the controlling terminal and a listening Unix socket (the
 *          console offered to watchers): the kernel's part of such a door's wake-up
 *   echo   poll-and-echo: every byte from standard input or the controlling terminal
 *          goes straight back to standard output
 *   level  the echo of standard input, each answer after the calls that a door reading
 *          its level file after the key makes (open, fstat, read, close of LEVEL.CFG)
 *   start  reads KELVANE.CFG and DOOR.SYS, sends a banner, waits for a key, reads
 *          LEVEL.CFG and ends: the least a door like ours must do */
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static int Wait(int timeoutMs) {
  struct pollfd p = {0, POLLIN, 0};
  char buf[256];
  for (;;) {
    int n = poll(&p, 1, timeoutMs);
    if (n <= 0) continue;
    if (p.revents & (POLLHUP | POLLERR)) return 0;
    if (read(0, buf, sizeof buf) <= 0) return 0;
  }
}

static int EachMinute(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  int timeoutMs = 60000 - (int)(ts.tv_nsec / 1000000);
  struct pollfd p = {0, POLLIN, 0};
  char buf[256];
  for (;;) {
    int n = poll(&p, 1, timeoutMs);
    timeoutMs = 60000;
    if (n <= 0) continue;
    if (p.revents & (POLLHUP | POLLERR)) return 0;
    if (read(0, buf, sizeof buf) <= 0) return 0;
  }
}

static int TickWithTerminal(void) {
  struct pollfd p[3] = {{0, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
  p[1].fd = open("/dev/tty", O_RDWR | O_NOCTTY);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  /* An abstract name: nothing left in the file system. */
  int n = snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "bench-ref-%d", (int)getpid());
  if (s >= 0 && bind(s, (struct sockaddr*)&a, (socklen_t)(sizeof(sa_family_t) + 1 + n)) == 0 &&
      listen(s, 4) == 0)
    p[2].fd = s;
  char buf[256];
  for (;;) {
    int r = poll(p, 3, 1000);
    if (r <= 0) continue;
    if (p[0].revents & (POLLHUP | POLLERR)) return 0;
    if ((p[0].revents & POLLIN) && read(0, buf, sizeof buf) <= 0) return 0;
    if (p[1].revents & POLLIN) {
      if (read(p[1].fd, buf, sizeof buf) <= 0) p[1].fd = -1;
    }
  }
}

static int Echo(void) {
  int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
  if (tty >= 0) {
    struct termios t;
    if (tcgetattr(tty, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(tty, TCSANOW, &t);
    }
  }
  struct pollfd p[2] = {{0, POLLIN, 0}, {tty, POLLIN, 0}};
  char buf[4096];
  for (;;) {
    if (poll(p, tty >= 0 ? 2 : 1, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = read(p[i].fd, buf, sizeof buf);
      if (r <= 0) {
        if (i == 0) return 0;
        p[1].fd = -1;
        continue;
      }
      if (write(1, buf, (size_t)r) < 0) return 0;
    }
  }
}

static int EchoAfterLevelFile(void) {
  struct pollfd p = {0, POLLIN, 0};
  char buf[4096];
  static char file[65536];
  for (;;) {
    if (poll(&p, 1, -1) < 0) continue;
    ssize_t r = read(0, buf, sizeof buf);
    if (r <= 0) return 0;
    int fd = open("LEVEL.CFG", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read(fd, file, sizeof file) < 0)
      return 1;
    if (fd >= 0) close(fd);
    if (write(1, buf, (size_t)r) < 0) return 0;
  }
}

/* Line `index` (from 0) of a file of CR LF lines, into `out`. */
static void Line(const char* file, int index, char* out, size_t cap) {
  char buf[4096];
  int fd = open(file, O_RDONLY);
  ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : 0;
  if (fd >= 0) close(fd);
  if (n < 0) n = 0;
  buf[n] = 0;
  char* p = buf;
  for (int i = 0; i < index && p; ++i) {
    p = strchr(p, '\n');
    if (p) ++p;
  }
  out[0] = 0;
  if (!p) return;
  size_t len = strcspn(p, "\r\n");
  if (len >= cap) len = cap - 1;
  memcpy(out, p, len);
  out[len] = 0;
}

static int Start(void) {
  char board[256], type[256], name[256], banner[1024], level[64];
  Line("KELVANE.CFG", 0, board, sizeof board);
  Line("KELVANE.CFG", 2, type, sizeof type);
  Line(type, 9, name, sizeof name);
  int len = snprintf(banner, sizeof banner,
                     "\x1b[2J\x1b[HHello %s, welcome to %s\r\n\r\nPress A Key!", name, board);
  if (write(1, banner, (size_t)len) < 0) return 1;
  char key;
  if (read(0, &key, 1) <= 0) return 0;
  Line("LEVEL.CFG", 0, level, sizeof level);
  return atol(level) < 0;
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (!strcmp(mode, "poll")) return Wait(-1);
  if (!strcmp(mode, "tick")) return Wait(1000);
  if (!strcmp(mode, "minute")) return EachMinute();
  if (!strcmp(mode, "ticktty")) return TickWithTerminal();
  if (!strcmp(mode, "echo")) return Echo();
  if (!strcmp(mode, "level")) return EchoAfterLevelFile();
  if (!strcmp(mode, "start")) return Start();
  fprintf(stderr, "usage: %s poll|tick|minute|ticktty|echo|level|start\n", argv[0]);
  return 2;
}
