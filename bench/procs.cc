// Child processes: started as a board starts a door, on a socket for the caller and
// optionally a pseudo-terminal for the sysop; read from and written to as the caller;
// their usage from /proc; all of them killed on the way out.
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "harness.h"

namespace bench {

void Plain::Feed(const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    switch (state) {
      case 0:
        if (c == 27) {
          state = 1;
        } else {
          text.push_back(static_cast<char>(c));
          if (c == '\r') {
            column = 1;
          } else if (c == '\n') {
            row = std::min(row + 1, 25);
          } else if (c >= 32 && ++column > 80) {
            column = 1;
            row = std::min(row + 1, 25);
          }
        }
        break;
      case 1:
        state = c == '[' ? 2 : 0;
        params.clear();
        break;
      default:
        if (c < 0x40 || c > 0x7E) {
          params.push_back(static_cast<char>(c));
          break;
        }
        state = 0;
        if (c == 'n' && params == "6") {
          ++asked;
        } else if (c == 'H' || c == 'f') {
          int r = 1, col = 1;
          std::sscanf(params.c_str(), "%d;%d", &r, &col);
          row = std::clamp(r, 1, 25);
          column = std::clamp(col, 1, 80);
        } else if (c == 'J' && params == "2") {
          row = column = 1;  // as ANSI.SYS clears: the cursor goes home
        }
        break;
    }
  }
}

void AnswerProbes(int fd, Plain& plain) {
  for (; plain.answered < plain.asked; ++plain.answered) {
    char answer[32];
    int n = std::snprintf(answer, sizeof answer, "\x1b[%d;%dR", plain.row, plain.column);
    if (write(fd, answer, static_cast<size_t>(n)) < 0) return;
  }
}

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void SleepFor(double s) {
  timespec ts{static_cast<time_t>(s), static_cast<long>((s - std::floor(s)) * 1e9)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int RunQuiet(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::mutex childMutex;

std::vector<pid_t> children;

void Forget(pid_t pid) {
  std::lock_guard<std::mutex> lock(childMutex);
  children.erase(std::remove(children.begin(), children.end(), pid), children.end());
}

void KillAllChildren() {
  std::vector<pid_t> all;
  {
    std::lock_guard<std::mutex> lock(childMutex);
    all = children;
    children.clear();
  }
  for (pid_t p : all) kill(p, SIGKILL);
  for (pid_t p : all) waitpid(p, nullptr, 0);
}

void OnFatalSignal(int sig) {
  // Only the kills here: waitpid and the lock are not for a signal handler.
  for (pid_t p : children) kill(p, SIGKILL);
  signal(sig, SIG_DFL);
  raise(sig);
}

int PidFd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// A start time shared with the children: written right before execve.
double* execTimes = nullptr;

std::string FindInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    std::string p = dir + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return name;
}

// Starts `argv` in `dir` with the caller's link on standard input and output.
// `pending` is written to the link before the program starts (a key already typed).
std::unique_ptr<Proc> Spawn(const std::vector<std::string>& argv, const std::string& dir,
                            Console console, const std::string& pending, int execSlot) {
  auto p = std::make_unique<Proc>();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return nullptr;
  std::string slave;
  if (console == Console::kPty || console == Console::kPtyLink) {
    p->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p->master < 0 || grantpt(p->master) != 0 || unlockpt(p->master) != 0) {
      close(sv[0]);
      close(sv[1]);
      if (p->master >= 0) close(p->master);
      return nullptr;
    }
    slave = ptsname(p->master);
    winsize ws{};
    ws.ws_row = 25;
    ws.ws_col = 80;
    ioctl(p->master, TIOCSWINSZ, &ws);
  }
  if (!pending.empty() && write(sv[0], pending.data(), pending.size()) < 0) {
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();

  pid_t pid = fork();
  if (pid < 0) {
    close(sv[0]);
    close(sv[1]);
    return nullptr;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    setsid();
    // Every subject on the same cores, so that a door and its reference meet the same
    // caches and the same neighbours on a shared machine.
    if (opt.cpus.count > 0) sched_setaffinity(0, sizeof opt.cpus.set, &opt.cpus.set);
    int err;
    if (console == Console::kPtyLink) {
      // The caller's link is the terminal, raw as a board's line hands it over.
      int link = open(slave.c_str(), O_RDWR);
      if (link < 0) _exit(127);
      ioctl(link, TIOCSCTTY, 0);
      termios t;
      if (tcgetattr(link, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(link, TCSANOW, &t);
      }
      dup2(link, sv[1]);
      err = open("/dev/null", O_WRONLY);
    } else if (console == Console::kPty) {
      err = open(slave.c_str(), O_RDWR);
      if (err < 0) _exit(127);
      ioctl(err, TIOCSCTTY, 0);
    } else {
      err = open("/dev/null", O_WRONLY);
    }
    dup2(sv[1], 0);
    dup2(sv[1], 1);
    dup2(err, 2);
    if (chdir(dir.c_str()) != 0) _exit(127);
    syscall(SYS_close_range, 3u, ~0u, 0u);
    if (execSlot >= 0) {
      timespec ts;
      clock_gettime(CLOCK_MONOTONIC, &ts);
      execTimes[execSlot] = ts.tv_sec + ts.tv_nsec * 1e-9;
    }
    execv(args[0], args.data());
    _exit(127);
  }
  {
    std::lock_guard<std::mutex> lock(childMutex);
    children.push_back(pid);
  }
  close(sv[1]);
  p->pid = pid;
  p->sock = sv[0];
  if (console == Console::kPtyLink) {
    // Our end of the link is the terminal's master side.
    close(sv[0]);
    p->sock = p->master;
    p->master = -1;
  }
  if (p->master >= 0) {
    Proc* raw = p.get();
    p->drain = std::make_unique<std::thread>([raw] {
      char buf[65536];
      for (;;) {
        ssize_t n = read(raw->master, buf, sizeof buf);
        if (n > 0) {
          raw->drawn += n;
          std::lock_guard<std::mutex> lock(raw->sysopMutex);
          Plain& t = raw->sysopText;
          t.Feed(buf, static_cast<size_t>(n));
          const std::string& mark = raw->sysopMark;
          if (!mark.empty() && raw->sysopMarkAt == 0 && t.text.find(mark) != std::string::npos)
            raw->sysopMarkAt = Now();
          if (t.text.size() > 8192) t.text.erase(0, t.text.size() - 256);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // EIO: every slave descriptor is closed, the program is gone
      }
    });
  }
  return p;
}

// Waits for the process to end, at most `timeout` seconds.
bool WaitExit(Proc& p, double timeout) {
  if (p.exited) return true;
  int pfd = PidFd(p.pid);
  if (pfd >= 0) {
    pollfd q{pfd, POLLIN, 0};
    poll(&q, 1, static_cast<int>(timeout * 1000));
    close(pfd);
  }
  // Without process descriptors (old kernels) a short sleep between looks has to do.
  const double end = Now() + (pfd >= 0 ? 0 : timeout);
  for (;;) {
    int st;
    if (waitpid(p.pid, &st, WNOHANG) == p.pid) {
      p.exited = true;
      p.status = st;
      Forget(p.pid);
      return true;
    }
    if (Now() >= end) return false;
    SleepFor(0.0002);
  }
}

void Stop(Proc& p) {
  if (!p.exited) {
    kill(p.pid, SIGKILL);
    int st;
    waitpid(p.pid, &st, 0);
    p.exited = true;
    p.status = st;
    Forget(p.pid);
  }
  if (p.sock >= 0) close(p.sock);
  p.sock = -1;
  if (p.drain) {
    p.drain->join();
    p.drain.reset();
  }
  if (p.master >= 0) close(p.master);
  p.master = -1;
}

// Reads the link until `marker` shows as text; false after `timeout` seconds or when
// the link closes. Bytes received are added to `*count`.
bool linkClosed = false;  // the last ReadUntil ended because the link closed

bool ReadUntil(int fd, Plain& plain, const std::string& marker, double timeout, long long* count,
               std::string* raw) {
  linkClosed = false;
  double end = Now() + timeout;
  char buf[65536];
  size_t from = 0;  // where the marker can start that was not looked at yet
  for (;;) {
    if (plain.text.find(marker, from) != std::string::npos) return true;
    if (plain.text.size() > 8192) {
      plain.text.erase(0, plain.text.size() - marker.size());
    }
    from = plain.text.size() >= marker.size() ? plain.text.size() - marker.size() + 1 : 0;
    double left = end - Now();
    if (left <= 0) return false;
    pollfd q{fd, POLLIN, 0};
    int n = poll(&q, 1, static_cast<int>(left * 1000) + 1);
    if (n <= 0) continue;
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      linkClosed = true;
      return false;
    }
    if (count) *count += r;
    if (raw) raw->append(buf, static_cast<size_t>(r));
    plain.Feed(buf, static_cast<size_t>(r));
    AnswerProbes(fd, plain);
  }
}

bool ReadUntilExit(Proc& p, Plain& plain, double timeout) {
  const double end = Now() + timeout;
  const int pfd = PidFd(p.pid);
  char buf[65536];
  bool open = true;
  while (Now() < end) {
    pollfd q[2] = {{open ? p.sock : -1, POLLIN, 0}, {pfd, POLLIN, 0}};
    if (poll(q, 2, static_cast<int>((end - Now()) * 1000) + 1) < 0 && errno != EINTR) break;
    if (q[0].revents) {
      ssize_t r = read(p.sock, buf, sizeof buf);
      if (r > 0) {
        plain.Feed(buf, static_cast<size_t>(r));
        AnswerProbes(p.sock, plain);
      } else if (!(r < 0 && errno == EINTR)) {
        open = false;
      }
    }
    if ((pfd < 0 || q[1].revents) && WaitExit(p, 0)) break;
    if (pfd < 0 && !open) SleepFor(0.0002);
  }
  if (pfd >= 0) close(pfd);
  if (!p.exited) return false;
  // What it wrote last, after the end was seen.
  for (ssize_t r; (r = recv(p.sock, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
    plain.Feed(buf, static_cast<size_t>(r));
  return true;
}

bool WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t w = write(fd, s.data() + off, s.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

long long StatusField(const std::string& status, const char* name) {
  size_t p = status.find(name);
  if (p == std::string::npos) return -1;
  return std::atoll(status.c_str() + p + std::strlen(name));
}

Usage ReadUsage(pid_t pid) {
  Usage u;
  std::string base = "/proc/" + std::to_string(pid);
  // schedstat counts nanoseconds; stat only clock ticks, too coarse for an idle door.
  std::string sched = Slurp(base + "/schedstat");
  if (!sched.empty()) {
    u.cpu = std::atof(sched.c_str()) * 1e-9;
  } else {
    std::string st = Slurp(base + "/stat");
    size_t p = st.rfind(')');
    if (p == std::string::npos) return u;
    std::istringstream in(st.substr(p + 2));
    std::string f;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> f; ++i) {
      if (i == 14) utime = std::atoll(f.c_str());
      if (i == 15) stime = std::atoll(f.c_str());
    }
    u.cpu = static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
  }
  std::string status = Slurp(base + "/status");
  long long v = StatusField(status, "voluntary_ctxt_switches:");
  long long nv = StatusField(status, "nonvoluntary_ctxt_switches:");
  if (v < 0 || nv < 0) return u;
  // A wake-up ends a sleep the process went into: the voluntary switches. A process
  // preempted while it runs (a busy neighbour on its processor) has not woken again.
  u.switches = v;
  u.ok = true;
  return u;
}

long long PssKb(pid_t pid) {
  std::string s = Slurp("/proc/" + std::to_string(pid) + "/smaps_rollup");
  return StatusField(s, "\nPss:");
}

long long HwmKb(pid_t pid) {
  return StatusField(Slurp("/proc/" + std::to_string(pid) + "/status"), "VmHWM:");
}

long long ImageBytes(const std::string& path) {
  const std::string f = Slurp(path);
  if (f.size() < sizeof(Elf64_Ehdr)) return 0;
  Elf64_Ehdr eh;
  std::memcpy(&eh, f.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return 0;
  const long page = sysconf(_SC_PAGESIZE);
  long long total = 0;
  for (int i = 0; i < eh.e_phnum; ++i) {
    const size_t at = eh.e_phoff + static_cast<size_t>(i) * eh.e_phentsize;
    if (at + sizeof(Elf64_Phdr) > f.size()) return 0;
    Elf64_Phdr ph;
    std::memcpy(&ph, f.data() + at, sizeof ph);
    if (ph.p_type != PT_LOAD) continue;
    const long long from = static_cast<long long>(ph.p_vaddr) / page * page;
    const long long to = (static_cast<long long>(ph.p_vaddr + ph.p_memsz) + page - 1) / page * page;
    total += to - from;
  }
  return total;
}

std::string whyNoDoor;  // why the last WaitingDoor gave nothing

// A door waiting at "Press A Key!", or nothing when it never got there.
std::unique_ptr<Proc> WaitingDoor(const std::string& dir, Console console, double timeout) {
  auto p = Spawn({opt.door}, dir, console);
  whyNoDoor = "could not start the door";
  if (!p) return nullptr;
  Plain plain;
  if (!ReadUntil(p->sock, plain, kPressAKey, timeout)) {
    whyNoDoor = linkClosed ? "not built: the door ended before \"Press A Key!\""
                           : "not built: no \"Press A Key!\" within " + Fmt("%.0f s", timeout);
    if (console == Console::kPty) whyNoDoor += " (sysop's pty)";
    Stop(*p);
    return nullptr;
  }
  return p;
}

}  // namespace bench
