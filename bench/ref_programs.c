/* Reference programs the door's figures are measured against: plain C, linked
 * statically, so that they are the floor of what a process costs (memory, start-up,
 * wake-ups). One binary, the mode chosen by argv[1]:
 *   minute  having read the local time once (as a door stamping its log's first line),
 *           waits on what a waiting door waits on (standard input, the controlling
 *           terminal when there is one, a listening Unix socket as the console offered
 *           to watchers, an eventfd as the signals' wake-up) and wakes once a minute, as
 *           the waiting door does, writing to the terminal what a status line's new
 *           minutes take: the floor of its wake-ups, everything it touches gone cold in
 *           between
 *   second  the same, waking once a second, as a door with a watcher attached does
 *   echo    poll-and-echo: every byte from standard input or the controlling terminal
 *           goes straight back to standard output
 *   level   the echo of standard input, each answer after the calls that a door reading
 *           its level file after the key makes (open, fstat, read, close of LEVEL.CFG)
 *   start BANNER  what a door must do before its first line, with the door's own files:
 *           the local time for the log's stamp, KELVANE.CFG, the drop file it names,
 *           donorcheck.ini, a line appended to donorcheck.log, the console's listening
 *           socket; then BANNER, a key, LEVEL.CFG, the log's last line, and the end
 *   line BANNER   only BANNER, a key, and the end
 *   flood SOCKET ANSWER  a door with one watcher attached, its keys flooding in: the
 *           watcher's frames read from a listening Unix socket at SOCKET at a keyboard's
 *           pace (a token a read of 512 bytes and a token a frame, 40 a second, a burst
 *           of 64; past a 1 KB backlog whole frames dropped), a wake-up each second; at
 *           the caller's key LEVEL.CFG read and ANSWER's bytes written to standard output */
#define _GNU_SOURCE 1 /* accept4 */
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

/* A listening Unix socket: at `path`, or under an abstract name when it is NULL. */
static int Listener(const char* path) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  struct sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  socklen_t len;
  if (path) {
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
    unlink(path);
    len = (socklen_t)sizeof a;
  } else {
    int n = snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "bench-ref-%d", (int)getpid());
    len = (socklen_t)(sizeof(sa_family_t) + 1 + n);
  }
  if (s < 0 || bind(s, (struct sockaddr*)&a, len) != 0 || listen(s, 4) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  return s;
}

/* Waits on the door's descriptors, waking every `periodMs`, until standard input ends. */
static int Waiting(int periodMs) {
  /* The local time, as a door stamping its log's first line has read the zone. */
  time_t now = time(NULL);
  struct tm tm;
  if (!localtime_r(&now, &tm)) return 1;
  struct pollfd p[4] = {{0, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
  p[1].fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  p[2].fd = Listener(NULL);
  p[3].fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  char buf[256];
  /* What the door's status line writes when its minutes change (28 bytes): the cursor
   hidden, the new digit in its place, the cursor back and shown. */
  static const char refresh[] = "\x1b[?25l\x1b[25;75H8\x1b[4;13H\x1b[?25h";
  for (;;) {
    int r = poll(p, 4, periodMs);
    if (r == 0 && p[1].fd >= 0 && write(p[1].fd, refresh, sizeof refresh - 1) < 0) p[1].fd = -1;
    if (r <= 0) continue;
    if (p[0].revents & (POLLHUP | POLLERR)) return 0;
    if ((p[0].revents & POLLIN) && read(0, buf, sizeof buf) <= 0) return 0;
    if ((p[1].revents & POLLIN) && read(p[1].fd, buf, sizeof buf) <= 0) p[1].fd = -1;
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

/* A regular file read whole (at most `cap` - 1 bytes), as the door reads its files; the
 * bytes read, -1 when it cannot be opened. */
static ssize_t ReadFile(const char* name, char* buf, size_t cap) {
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  ssize_t n = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? read(fd, buf, cap - 1) : -1;
  close(fd);
  if (n >= 0) buf[n] = 0;
  return n;
}

/* Line `index` (from 0) of CR LF lines in `text`, into `out`. */
static void Line(const char* text, int index, char* out, size_t cap) {
  const char* p = text;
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

/* A stamped line appended to the log, as the door writes its session lines. */
static void LogLine(int fd, const char* what, const char* name) {
  time_t now = time(NULL);
  struct tm tm;
  char line[512];
  if (fd < 0 || !localtime_r(&now, &tm)) return;
  int n = snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d bench_ref: %s \"%s\"\n",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   what, name);
  if (n > 0 && write(fd, line, (size_t)n) < 0) return;
}

static int Start(const char* banner, int sameFiles) {
  char file[4096], type[256], name[256];
  int log = -1, listener = -1;
  char sock[512] = "";
  if (sameFiles) {
    if (ReadFile("KELVANE.CFG", file, sizeof file) < 0) return 1;
    Line(file, 2, type, sizeof type);
    if (ReadFile(type, file, sizeof file) < 0) return 1;
    Line(file, 9, name, sizeof name);
    ReadFile("donorcheck.ini", file, sizeof file);
    log = open("donorcheck.log", O_RDWR | O_APPEND | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,
               0644);
    LogLine(log, "session start", name);
    const char* dir = getenv("DONORCHECK_CONSOLE_DIR");
    if (dir) {
      snprintf(sock, sizeof sock, "%s-ref", dir);
      mkdir(sock, 0700);
      snprintf(sock, sizeof sock, "%s-ref/node1.sock", dir);
      listener = Listener(sock);
    }
  }
  if (write(1, banner, strlen(banner)) < 0) return 1;
  char key;
  if (read(0, &key, 1) <= 0) return 0;
  if (sameFiles) {
    ReadFile("LEVEL.CFG", file, sizeof file);
    LogLine(log, "session end", name);
    if (listener >= 0) {
      close(listener);
      unlink(sock);
    }
  }
  return 0;
}

static double Seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* The keyboard's pace: tokens that come back at 40 a second, at most 64 held. */
enum { kKeysPerSecond = 40, kKeyBurst = 64, kBacklog = 1024 };
static double tokens = kKeyBurst, tokensAt = 0;
static int Tokens(void) {
  double now = Seconds();
  tokens += (now - tokensAt) * kKeysPerSecond;
  if (tokens > kKeyBurst) tokens = kKeyBurst;
  tokensAt = now;
  return (int)tokens;
}

/* Whole frames taken from the backlog while tokens last; past the backlog, dropped. */
static char backlog[kBacklog + 512];
static size_t pending = 0;
static void Deliver(void) {
  size_t at = 0;
  while (pending - at >= 3) {
    size_t len = 3 + ((unsigned char)backlog[at + 1] | (unsigned char)backlog[at + 2] << 8);
    if (pending - at < len || (pending - at <= kBacklog && Tokens() == 0)) break;
    if (pending - at <= kBacklog) tokens -= 1;
    at += len;
  }
  memmove(backlog, backlog + at, pending - at);
  pending -= at;
}

static int Flood(const char* path, const char* answerPath) {
  /* On the heap, not in bss: the floors share this binary, and the memory rows weigh the
     door's image against theirs. */
  enum { kAnswerMost = 1 << 20, kFileMost = 65536, kScreen = 80 * 25 * 2 };
  char* answer = malloc(kAnswerMost);
  char* file = malloc(kFileMost);
  /* The screen and what the watcher was last sent of it, compared at each wake-up. */
  char* screen = calloc(2, kScreen);
  char* sent = screen ? screen + kScreen : NULL;
  if (!answer || !file || !screen) return 1;
  ssize_t answerLen = ReadFile(answerPath, answer, kAnswerMost);
  if (answerLen < 0) return 1;
  struct pollfd p[4] = {{0, POLLIN, 0},
                        {Listener(path), POLLIN, 0},
                        {-1, POLLIN, 0},
                        {eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), POLLIN, 0}};
  if (p[1].fd < 0) return 1;
  int hello = 0;
  double tick = Seconds() + 1;
  tokensAt = Seconds();
  for (;;) {
    /* Before each wait, as the door flushes: keys from the backlog, the screen's changes. */
    Deliver();
    if (p[2].fd >= 0 && memcmp(screen, sent, kScreen) != 0) memcpy(sent, screen, kScreen);
    /* The watcher's socket is read only with a token and room in the backlog; without a
     token, the wait ends when one has come back. */
    int wait = (int)((tick - Seconds()) * 1000) + 1;
    p[2].events = 0;
    if (p[2].fd >= 0) {
      if (Tokens() == 0) {
        if (wait > 1000 / kKeysPerSecond) wait = 1000 / kKeysPerSecond;
      } else if (pending < kBacklog) {
        p[2].events = POLLIN;
      }
    }
    int r = poll(p, 4, wait < 0 ? 0 : wait);
    if (Seconds() >= tick) tick = Seconds() + 1; /* the once-a-second refresh */
    if (r <= 0) continue;
    if (p[0].revents & (POLLHUP | POLLERR)) return 0;
    if (p[0].revents & POLLIN) {
      char key[256];
      if (read(0, key, sizeof key) <= 0) return 0;
      ReadFile("LEVEL.CFG", file, kFileMost);
      if (write(1, answer, (size_t)answerLen) < 0) return 0;
    }
    if ((p[1].revents & POLLIN) && p[2].fd < 0) {
      p[2].fd = accept4(p[1].fd, NULL, NULL, SOCK_CLOEXEC | SOCK_NONBLOCK);
      p[1].fd = -1; /* one watcher, as the figure has */
    }
    if (!(p[2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    for (int rounds = 0; rounds < 8 && pending < kBacklog && Tokens() > 0; ++rounds) {
      tokens -= 1;
      ssize_t n = recv(p[2].fd, backlog + pending, 512, MSG_DONTWAIT);
      if (n <= 0) {
        if (n == 0) return 0;
        break;
      }
      pending += (size_t)n;
      if (hello < 2) { /* version and request: attached, with the keyboard */
        size_t h = pending < (size_t)(2 - hello) ? pending : (size_t)(2 - hello);
        hello += (int)h;
        memmove(backlog, backlog + h, pending - h);
        pending -= h;
        if (hello == 2 && write(p[2].fd, "W\x01\x00\x01", 4) < 0) return 1;
      }
      Deliver();
    }
  }
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (!strcmp(mode, "minute")) return Waiting(60000);
  if (!strcmp(mode, "second")) return Waiting(1000);
  if (!strcmp(mode, "echo")) return Echo();
  if (!strcmp(mode, "level")) return EchoAfterLevelFile();
  if (!strcmp(mode, "start") && argc > 2) return Start(argv[2], 1);
  if (!strcmp(mode, "line") && argc > 2) return Start(argv[2], 0);
  if (!strcmp(mode, "flood") && argc > 3) return Flood(argv[2], argv[3]);
  fprintf(stderr,
          "usage: %s minute|second|echo|level|start BANNER|line BANNER|flood SOCKET ANSWER\n",
          argv[0]);
  return 2;
}
