// The benchmark harness: runs the door as a board would (a scratch directory with its
// files, the caller on a socket, no controlling terminal or a pseudo-terminal as the
// sysop's), measures each figure beside its reference in the same run and prints the
// table. Every child process is killed on the way out, also on failure.
//
//   bench_harness --door BIN --ref BIN [--ansi-bench BIN] [--ansi-count BIN]
//                 --corpus DIR --work DIR [--quick] [--only GROUP,...]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef HAVE_VTERM
#include <vterm.h>
#endif

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- options, table

struct Options {
  bool quick = false;
  std::string door, ref, ansiBench, ansiCount, corpus, work;
  std::string only;  // comma-separated groups to run; empty runs all
  bool Runs(const char* group) const {
    if (only.empty()) return true;
    return ("," + only + ",").find("," + std::string(group) + ",") != std::string::npos;
  }
};
Options opt;

struct Row {
  std::string figure, value, reference, ratio, target, met;
};
std::vector<Row> rows;

std::string Fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

// Evidence printed after the table in a full run: where the door's time goes.
std::string diagnostics;

std::string Us(double s) { return Fmt("%.0f us", s * 1e6); }

std::string NotBuilt(const std::string& why) { return "n/a (" + why + ")"; }

void AddRow(Row r) {
  std::fprintf(stderr, "  %s: %s (reference %s)\n", r.figure.c_str(), r.value.c_str(),
               r.reference.c_str());
  rows.push_back(std::move(r));
}

void AddNa(const std::string& figure, const std::string& why, const std::string& reference,
           const std::string& target) {
  AddRow({figure, NotBuilt(why), reference, "-", target, "-"});
}

std::string Ratio(double v, double ref) {
  if (!(ref > 0) || !std::isfinite(v / ref)) return "-";
  double r = v / ref;
  if (r < 0.01) return Fmt("%.1ex", r);
  return r >= 100 ? Fmt("%.0fx", r) : Fmt(r >= 10 ? "%.1fx" : "%.2fx", r);
}

std::string Met(bool ok) { return ok ? "yes" : "NO"; }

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

// ---------------------------------------------------------------- child processes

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

// Either the board's way (no controlling terminal) or with a pseudo-terminal as the
// sysop's terminal, whose output a thread reads and throws away as a terminal would.
enum class Console { kNone, kPty };

struct Proc {
  pid_t pid = -1;
  int sock = -1;    // our end of the caller's link
  int master = -1;  // the sysop's terminal, kPty only
  std::unique_ptr<std::thread> drain;
  std::atomic<long long> drawn{0};
  bool exited = false;
  int status = 0;
};

// A start time shared with the children: written right before execve.
double* execTimes = nullptr;
constexpr int kExecSlots = 4096;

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
                            Console console, const std::string& pending = "",
                            int execSlot = -1) {
  auto p = std::make_unique<Proc>();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return nullptr;
  std::string slave;
  if (console == Console::kPty) {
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
    int err;
    if (console == Console::kPty) {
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
  if (p->master >= 0) {
    Proc* raw = p.get();
    p->drain = std::make_unique<std::thread>([raw] {
      char buf[65536];
      for (;;) {
        ssize_t n = read(raw->master, buf, sizeof buf);
        if (n > 0) {
          raw->drawn += n;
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

// ---------------------------------------------------------------- the caller's side

// What the caller's terminal shows as text: ANSI sequences taken out.
struct Plain {
  int state = 0;  // 0 text, 1 after ESC, 2 inside a control sequence
  std::string text;
  void Feed(const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      unsigned char c = static_cast<unsigned char>(b[i]);
      switch (state) {
        case 0:
          if (c == 27)
            state = 1;
          else
            text.push_back(static_cast<char>(c));
          break;
        case 1:
          state = c == '[' ? 2 : 0;
          break;
        default:
          if (c >= 0x40 && c <= 0x7E) state = 0;
          break;
      }
    }
  }
};

// Reads the link until `marker` shows as text; false after `timeout` seconds or when
// the link closes. Bytes received are added to `*count`.
bool linkClosed = false;  // the last ReadUntil ended because the link closed

bool ReadUntil(int fd, Plain& plain, const std::string& marker, double timeout,
               long long* count = nullptr) {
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
    plain.Feed(buf, static_cast<size_t>(r));
  }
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

// ---------------------------------------------------------------- /proc

struct Usage {
  double cpu = 0;  // seconds on a processor
  long long switches = 0;
  bool ok = false;
};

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
  u.switches = v + nv;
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

// ---------------------------------------------------------------- scratch boards

const std::string kPressAKey = "Press A Key!";

// A board's files for one caller: DOOR.SYS with COM1, 999 minutes and an ANSI
// terminal; `level` is the caller's security level, `levelFile` LEVEL.CFG's content.
std::string MakeBoard(const std::string& name, int level, const std::string& levelFile,
                      const std::string& screenFile = "") {
  fs::path dir = fs::path(opt.work) / name;
  fs::create_directories(dir);
  auto put = [&](const char* file, const std::string& content) {
    std::ofstream f(dir / file, std::ios::binary | std::ios::trunc);
    f << content;
  };
  put("KELVANE.CFG", "Bench Board\r\nSam Sysop\r\nDOOR.SYS\r\n0\r\n");
  const char* lines[20] = {"COM1:", "38400", "8", "1", "38400", "Y", "Y", "Y", "Y",
                           "JOHN SMITH", "SPRINGFIELD", "555-0100", "555-0101", "SECRET",
                           "", "12", "01/01/2026", "59940", "999", "GR"};
  std::string ds;
  std::string lvl = std::to_string(level);
  for (int i = 0; i < 20; ++i) ds += std::string(i == 14 ? lvl.c_str() : lines[i]) + "\r\n";
  put("DOOR.SYS", ds);
  put("LEVEL.CFG", levelFile);
  if (!screenFile.empty()) {
    std::error_code ec;
    fs::remove(dir / "UNREG.ANS", ec);
    fs::create_hard_link(screenFile, dir / "UNREG.ANS", ec);
    if (ec) fs::copy_file(screenFile, dir / "UNREG.ANS", fs::copy_options::overwrite_existing);
  }
  return dir.string();
}

// The corpus files, each cut at its Ctrl-Z (the door stops a file there), repeated
// until `size` bytes.
std::string BuildScreenBytes(size_t size) {
  std::vector<std::string> pieces;
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(opt.corpus, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string ext = it->path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    if (it->is_regular_file() && ext == ".ans") files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    std::string d = Slurp(f.string());
    size_t z = d.find('\x1a');
    if (z != std::string::npos) d.resize(z);
    if (!d.empty()) pieces.push_back(d);
  }
  std::string out;
  if (pieces.empty()) {
    // No corpus on this machine: a generated screen of colours, moves and text.
    std::string s;
    for (int row = 1; row <= 24; ++row) {
      s += "\x1b[" + std::to_string(row) + ";1H";
      for (int i = 0; i < 20; ++i)
        s += "\x1b[" + std::to_string(30 + (row + i) % 8) + ";" +
             std::to_string(40 + i % 8) + "m\xdb\xb2\xb1\xb0";
    }
    pieces.push_back(s + "\x1b[0m\r\n");
  }
  while (out.size() < size)
    for (const std::string& p : pieces) out += p;
  return out;
}

// ---------------------------------------------------------------- figure 1 and 6: idle

std::string Pct(double v) { return v < 0.001 ? Fmt("%.5f%%", v) : Fmt("%.4f%%", v); }

struct IdleResult {
  double cpuPct = 0, wakeups = 0;
  long long pssKb = 0, hwmKb = 0;
  bool ok = false;
};

// CPU share and wake-ups of a set of processes over the same window.
std::vector<IdleResult> MeasureIdle(const std::vector<std::vector<pid_t>>& groups,
                                    double seconds) {
  std::vector<std::vector<Usage>> before(groups.size()), after(groups.size());
  double t0 = Now();
  for (size_t g = 0; g < groups.size(); ++g)
    for (pid_t p : groups[g]) before[g].push_back(ReadUsage(p));
  SleepFor(seconds);
  for (size_t g = 0; g < groups.size(); ++g)
    for (pid_t p : groups[g]) after[g].push_back(ReadUsage(p));
  double dt = Now() - t0;
  std::vector<IdleResult> out(groups.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    IdleResult& r = out[g];
    r.ok = !groups[g].empty();
    double cpu = 0;
    long long sw = 0;
    for (size_t i = 0; i < groups[g].size(); ++i) {
      if (!before[g][i].ok || !after[g][i].ok) r.ok = false;
      cpu += after[g][i].cpu - before[g][i].cpu;
      sw += after[g][i].switches - before[g][i].switches;
      long long pss = PssKb(groups[g][i]);
      if (pss > 0) r.pssKb += pss;
      r.hwmKb = std::max(r.hwmKb, HwmKb(groups[g][i]));
    }
    r.cpuPct = cpu / dt * 100;
    r.wakeups = sw / dt;
  }
  return out;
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
                           : "not built: no \"Press A Key!\" within " +
                                 Fmt("%.0f s", timeout);
    if (console == Console::kPty) whyNoDoor += " (sysop's pty)";
    Stop(*p);
    return nullptr;
  }
  return p;
}

void IdleFigures() {
  std::fprintf(stderr, "idle cost and memory\n");
  const double window = opt.quick ? 1.5 : 10;
  std::string dir = MakeBoard("idle", 10, "100\r\n");
  auto headless = WaitingDoor(dir, Console::kNone, 10);
  auto drawn = headless ? WaitingDoor(dir, Console::kPty, 10) : nullptr;
  auto floorProc = Spawn({opt.ref, "poll"}, dir, Console::kNone);
  auto busy = Spawn({opt.ref, "busy"}, dir, Console::kNone);
  if (!floorProc || !busy) {
    AddNa("idle CPU, 1 door, no terminal", "could not start the references", "-", "<= 0.01%");
    for (auto* p : {&headless, &drawn, &floorProc, &busy})
      if (*p) Stop(**p);
    return;
  }
  SleepFor(0.5);  // past the first status refresh and the references' start
  std::vector<std::vector<pid_t>> groups = {
      {floorProc->pid}, {busy->pid}, {}, {}};
  if (headless) groups[2] = {headless->pid};
  if (drawn) groups[3] = {drawn->pid};
  auto r = MeasureIdle(groups, window);
  const IdleResult &fl = r[0], &bz = r[1], &hd = r[2], &dr = r[3];
  const std::string floorCpu = Pct(fl.cpuPct) + " (poll)";
  if (hd.ok) {
    AddRow({"idle CPU, 1 door, no terminal", Pct(hd.cpuPct), floorCpu,
            Ratio(hd.cpuPct, fl.cpuPct), "<= 0.01%", Met(hd.cpuPct <= 0.01)});
    AddRow({"idle CPU, 1 door vs busy-polling loop", Pct(hd.cpuPct),
            Pct(bz.cpuPct) + " (busy)", Ratio(hd.cpuPct, bz.cpuPct), "-", "-"});
    AddRow({"wake-ups/s, 1 door, no terminal", Fmt("%.1f", hd.wakeups),
            Fmt("%.1f", fl.wakeups) + " (poll)", Ratio(hd.wakeups, fl.wakeups), "-", "-"});
    if (hd.wakeups > 0)
      AddRow({"CPU per wake-up, 1 door, no terminal",
              Us(hd.cpuPct / 100 / hd.wakeups), "-", "-", "-", "-"});
    AddRow({"peak RSS, waiting door", Fmt("%.2f MB", hd.hwmKb / 1024.0),
            Fmt("%.2f MB", fl.hwmKb / 1024.0) + " (poll)", Ratio(hd.hwmKb, fl.hwmKb),
            "< 3 MB", Met(hd.hwmKb < 3 * 1024)});
    AddRow({"PSS, waiting door", Fmt("%.2f MB", hd.pssKb / 1024.0),
            Fmt("%.2f MB", fl.pssKb / 1024.0) + " (poll)", Ratio(hd.pssKb, fl.pssKb), "-",
            "-"});
  } else {
    const std::string why = whyNoDoor;
    AddNa("idle CPU, 1 door, no terminal", why, floorCpu, "<= 0.01%");
    AddNa("wake-ups/s, 1 door, no terminal", why, Fmt("%.1f", fl.wakeups) + " (poll)", "-");
    AddNa("peak RSS, waiting door", why, Fmt("%.2f MB", fl.hwmKb / 1024.0), "< 3 MB");
  }
  if (dr.ok) {
    AddRow({"idle CPU, 1 door, sysop's pty", Pct(dr.cpuPct), floorCpu,
            Ratio(dr.cpuPct, fl.cpuPct), "<= 0.01%", Met(dr.cpuPct <= 0.01)});
    AddRow({"wake-ups/s, 1 door, sysop's pty", Fmt("%.1f", dr.wakeups),
            Fmt("%.1f", fl.wakeups) + " (poll)", Ratio(dr.wakeups, fl.wakeups), "-", "-"});
  } else if (hd.ok) {
    AddNa("idle CPU, 1 door, sysop's pty", whyNoDoor, floorCpu, "<= 0.01%");
  }
  // What the waiting door's wake-ups are: its system calls over a few seconds.
  if (!opt.quick && RunQuiet("strace -V >/dev/null 2>&1") == 0) {
    for (auto* p : {&headless, &drawn}) {
      if (!*p) continue;
      std::string out = Capture("timeout -s INT 5 strace -c -p " + std::to_string((*p)->pid) +
                                " 2>&1");
      diagnostics += std::string("\n== system calls of a waiting door over 5 s (") +
                     (p == &headless ? "no terminal" : "sysop's pty") + "), strace -c\n" + out;
    }
  }
  for (auto* p : {&headless, &drawn, &floorProc, &busy})
    if (*p) Stop(**p);
}

void ManyDoorsFigure() {
  const int n = opt.quick ? 50 : 500;
  std::fprintf(stderr, "%d doors at once\n", n);
  const double window = opt.quick ? 1.5 : 10;
  const std::string label = std::to_string(n) + " doors";
  const std::string target = Fmt("< %.2g%%", n * 0.01);
  std::string dir = MakeBoard("many", 10, "100\r\n");
  std::vector<std::unique_ptr<Proc>> doors, refs;
  for (int i = 0; i < n; ++i) {
    auto d = Spawn({opt.door}, dir, Console::kNone);
    auto r = Spawn({opt.ref, "poll"}, dir, Console::kNone);
    if (!d || !r) break;
    doors.push_back(std::move(d));
    refs.push_back(std::move(r));
  }
  // Every door must be at its key wait before the window opens.
  std::vector<Plain> plains(doors.size());
  std::vector<bool> ready(doors.size(), false);
  size_t readyCount = 0;
  double end = Now() + (opt.quick ? 20 : 60);
  while (readyCount < doors.size() && Now() < end) {
    std::vector<pollfd> q;
    std::vector<size_t> idx;
    for (size_t i = 0; i < doors.size(); ++i)
      if (!ready[i]) {
        q.push_back({doors[i]->sock, POLLIN, 0});
        idx.push_back(i);
      }
    if (poll(q.data(), q.size(), 200) <= 0) continue;
    for (size_t k = 0; k < q.size(); ++k) {
      if (!q[k].revents) continue;
      size_t i = idx[k];
      char buf[4096];
      ssize_t r = read(doors[i]->sock, buf, sizeof buf);
      if (r <= 0) {
        ready[i] = true;  // gone: counted as not waiting below
        ++readyCount;
        continue;
      }
      plains[i].Feed(buf, static_cast<size_t>(r));
      if (plains[i].text.find(kPressAKey) != std::string::npos) {
        ready[i] = true;
        ++readyCount;
      }
    }
  }
  std::vector<pid_t> doorPids, refPids;
  for (size_t i = 0; i < doors.size(); ++i)
    if (ready[i] && plains[i].text.find(kPressAKey) != std::string::npos)
      doorPids.push_back(doors[i]->pid);
  for (auto& r : refs) refPids.push_back(r->pid);
  if (static_cast<int>(doorPids.size()) < n) {
    AddNa("idle CPU, " + label + " total",
          doorPids.empty() ? "not built: no \"Press A Key!\""
                           : std::to_string(doorPids.size()) + " of " + std::to_string(n) +
                                 " waiting",
          "-", target);
  } else {
    SleepFor(0.5);
    auto r = MeasureIdle({doorPids, refPids}, window);
    AddRow({"idle CPU, " + label + " total", Pct(r[0].cpuPct),
            Pct(r[1].cpuPct) + " (poll)", Ratio(r[0].cpuPct, r[1].cpuPct), target,
            Met(r[0].cpuPct < n * 0.01)});
    AddRow({"wake-ups/s, " + label + " total", Fmt("%.0f", r[0].wakeups),
            Fmt("%.0f", r[1].wakeups) + " (poll)", Ratio(r[0].wakeups, r[1].wakeups), "-",
            "-"});
    AddRow({"PSS, " + label + " total", Fmt("%.1f MB", r[0].pssKb / 1024.0),
            Fmt("%.1f MB", r[1].pssKb / 1024.0) + " (poll)", Ratio(r[0].pssKb, r[1].pssKb),
            "-", "-"});
  }
  for (auto& d : doors) Stop(*d);
  for (auto& r : refs) Stop(*r);
}

// ---------------------------------------------------------------- figure 2: key latency

struct Latency {
  double p50 = 0, p99 = 0;
  bool ok = false;
};

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::ceil(q * v.size())) - 1;
  return v[std::min(i, v.size() - 1)];
}

// Keys typed on `to` (the link or the sysop's terminal), each timed until its echo
// shows on the link. Lines stay short, so that the chat's word wrap never starts.
Latency EchoLatency(Proc& p, Plain& plain, int to, int keys) {
  Latency out;
  std::vector<double> times;
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  int column = 0;
  for (int k = 0; k < keys; ++k) {
    char key;
    if (column == 40) {
      key = '\r';
      column = 0;
    } else if (column % 8 == 7) {
      key = ' ';
      ++column;
    } else {
      key = letters[k % letters.size()];
      ++column;
    }
    plain.text.clear();
    double t0 = Now();
    if (!WriteAll(to, std::string(1, key))) return out;
    if (!ReadUntil(p.sock, plain, std::string(1, key), 2)) return out;
    times.push_back(Now() - t0);
  }
  out.p50 = Percentile(times, 0.5);
  out.p99 = Percentile(times, 0.99);
  out.ok = true;
  return out;
}


void KeyLatencyFigures() {
  std::fprintf(stderr, "key latency\n");
  const int keys = opt.quick ? 100 : 1000;
  std::string dir = MakeBoard("chat", 10, "100\r\n");
  // The reference: a poll-and-echo program on the same kind of link and terminal.
  Latency refCaller, refLocal;
  if (auto r = Spawn({opt.ref, "echo"}, dir, Console::kPty)) {
    SleepFor(0.1);
    Plain plain;
    refCaller = EchoLatency(*r, plain, r->sock, keys);
    refLocal = EchoLatency(*r, plain, r->master, keys);
    Stop(*r);
  }
  Latency caller, local;
  auto d = WaitingDoor(dir, Console::kPty, 10);
  std::string why = whyNoDoor;
  if (d) {
    Plain plain;
    why = "chat did not open on ALT-C";
    if (WriteAll(d->master, "\x1b" "c") && ReadUntil(d->sock, plain, "now in CHAT", 5)) {
      SleepFor(0.05);
      why = "a key was not echoed";
      caller = EchoLatency(*d, plain, d->sock, keys);
      if (caller.ok) local = EchoLatency(*d, plain, d->master, keys);
    }
    Stop(*d);
  }
  const std::string n = " (" + std::to_string(keys) + " keys)";
  auto add = [&](const std::string& fig, const Latency& v, const Latency& ref, bool p99) {
    double a = p99 ? v.p99 : v.p50, b = p99 ? ref.p99 : ref.p50;
    std::string refText = ref.ok ? Us(b) + " (echo)" : "n/a";
    if (!v.ok) {
      AddNa(fig, why, refText, p99 ? "< 1 ms" : "-");
      return;
    }
    AddRow({fig, Us(a), refText, Ratio(a, b), p99 ? "< 1 ms" : "-",
            p99 ? Met(a < 1e-3) : "-"});
  };
  add("key latency, caller, p50" + n, caller, refCaller, false);
  add("key latency, caller, p99" + n, caller, refCaller, true);
  add("key latency, local keyboard, p50" + n, local, refLocal, false);
  add("key latency, local keyboard, p99" + n, local, refLocal, true);
}

// ---------------------------------------------------------------- figure 3: screen file

const std::string kAppeal = "unregistered member!";

// Bytes per second the caller receives from the key that ends the banner's wait until
// the appeal after the screen file starts.
std::optional<double> DoorScreenRate(const std::string& dir, Console console) {
  auto d = WaitingDoor(dir, console, 10);
  if (!d) return std::nullopt;
  Plain plain;
  long long bytes = 0;
  double t0 = Now();
  bool ok = WriteAll(d->sock, "x") && ReadUntil(d->sock, plain, kAppeal, 600, &bytes);
  double t1 = Now();
  Stop(*d);
  if (!ok) {
    whyNoDoor = linkClosed ? "the door ended before the appeal" : "no appeal after the file";
    return std::nullopt;
  }
  return bytes / (t1 - t0);
}

std::optional<double> CatRate(const std::string& file) {
  auto c = Spawn({FindInPath("cat"), file}, opt.work, Console::kNone);
  if (!c) return std::nullopt;
  double t0 = Now();
  long long bytes = 0;
  char buf[65536];
  for (;;) {
    ssize_t r = read(c->sock, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    bytes += r;
  }
  double t1 = Now();
  Stop(*c);
  return bytes / (t1 - t0);
}

#ifdef HAVE_VTERM
void DiscardOutput(const char*, size_t, void*) {}

double VtermRate(const std::string& data) {
  VTerm* vt = vterm_new(25, 80);
  vterm_set_utf8(vt, 0);
  vterm_output_set_callback(vt, DiscardOutput, nullptr);
  vterm_screen_reset(vterm_obtain_screen(vt), 1);
  double t0 = Now();
  for (size_t i = 0; i < data.size(); i += 4096)
    vterm_input_write(vt, data.data() + i, std::min<size_t>(4096, data.size() - i));
  double t1 = Now();
  vterm_free(vt);
  return data.size() / (t1 - t0);
}
#endif

std::string MBs(double bps) { return Fmt("%.1f MB/s", bps / 1e6); }

void ScreenFileFigures(const std::string& screenFile, const std::string& data) {
  std::fprintf(stderr, "screen-file throughput (%.1f MB)\n", data.size() / 1e6);
  std::string dir = MakeBoard("screen", 10, "100\r\n", screenFile);
  // The better of two passes on each side, so that one stall of a shared machine does
  // not decide the ratio.
  auto best = [](std::optional<double> a, std::optional<double> b) {
    if (!a) return b;
    if (!b) return a;
    return std::optional<double>(std::max(*a, *b));
  };
  auto cat = best(CatRate(screenFile), CatRate(screenFile));
  std::optional<double> vterm;
#ifdef HAVE_VTERM
  vterm = std::max(VtermRate(data), VtermRate(data));
#endif
  auto headless = DoorScreenRate(dir, Console::kNone);
  if (headless) headless = best(headless, DoorScreenRate(dir, Console::kNone));
  std::optional<double> drawn;
  if (headless) drawn = DoorScreenRate(dir, Console::kPty);
  const std::string size = Fmt(" (%.0f MB)", data.size() / 1e6);
  const std::string catText = cat ? MBs(*cat) + " (cat)" : "n/a";
  const std::string vtText = vterm ? MBs(*vterm) + " (libvterm)" : "n/a (no libvterm)";
  const std::string target = ">= 2x libvterm";
  if (!headless) {
    AddNa("screen file to caller, no terminal" + size, whyNoDoor,
          vtText, target);
  } else {
    AddRow({"screen file to caller vs cat" + size, MBs(*headless), catText,
            cat ? Ratio(*headless, *cat) : "-", "-", "-"});
    AddRow({"screen file to caller, no terminal" + size, MBs(*headless), vtText,
            vterm ? Ratio(*headless, *vterm) : "-", target,
            vterm ? Met(*headless >= 2 * *vterm) : "-"});
    if (drawn)
      AddRow({"screen file to caller, sysop's pty" + size, MBs(*drawn), vtText,
              vterm ? Ratio(*drawn, *vterm) : "-", target,
              vterm ? Met(*drawn >= 2 * *vterm) : "-"});
    else
      AddNa("screen file to caller, sysop's pty" + size, whyNoDoor, vtText,
            target);
  }
}

// ---------------------------------------------------------------- figure 4: in process

// Google Benchmark's CSV: name,iterations,real_time,cpu_time,time_unit,bytes_per_second,...
std::optional<double> CsvBytesPerSecond(const std::string& csv, const std::string& name) {
  std::istringstream in(csv);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("\"" + name + "\"", 0) != 0 && line.rfind(name + ",", 0) != 0) continue;
    std::vector<std::string> f;
    std::stringstream ls(line);
    std::string cell;
    while (std::getline(ls, cell, ',')) f.push_back(cell);
    if (f.size() > 5 && !f[5].empty()) return std::atof(f[5].c_str());
  }
  return std::nullopt;
}

// Instructions counted inside one function (callgrind's summary with --toggle-collect).
std::optional<double> CallgrindInstructions(const std::string& which, const std::string& file,
                                            const std::string& out) {
  std::string cmd = "valgrind --tool=callgrind --callgrind-out-file=" + Quote(out) +
                    " --toggle-collect=" + (which == "door" ? "FeedDoor" : "FeedVterm") +
                    " " + Quote(opt.ansiCount) + " " + which + " " + Quote(file) +
                    " >/dev/null 2>&1";
  if (RunQuiet(cmd) != 0) return std::nullopt;
  std::string s = Slurp(out);
  for (const char* key : {"\nsummary:", "\ntotals:"}) {
    size_t p = s.find(key);
    if (p != std::string::npos) return std::atof(s.c_str() + p + std::strlen(key));
  }
  return std::nullopt;
}

// The whole path a screen file takes in the real door (file, link, interpreter): the
// door runs under callgrind with the key already waiting, and its counts are dumped
// once the appeal after the file has arrived; a run with a one-line file is taken off,
// so that start-up and the banner cancel out whatever the compiler inlined.
std::optional<double> DoorInstructionsAtAppeal(const std::string& name,
                                               const std::string& screenFile,
                                               std::string& why) {
  std::string dir = MakeBoard(name, 10, "100\r\n", screenFile);
  std::string out = opt.work + "/" + name + ".out";
  for (const char* suffix : {"", ".1"}) std::remove((out + suffix).c_str());
  auto p = Spawn({FindInPath("valgrind"), "--tool=callgrind", "--callgrind-out-file=" + out,
                  opt.door},
                 dir, Console::kNone, "x");
  if (!p) {
    why = "could not start valgrind";
    return std::nullopt;
  }
  Plain plain;
  bool shown = ReadUntil(p->sock, plain, kAppeal, opt.quick ? 60 : 300);
  std::optional<double> count;
  if (shown && RunQuiet("callgrind_control -d " + std::to_string(p->pid) + " >/dev/null 2>&1") == 0) {
    for (int i = 0; i < 200 && !count; ++i) {
      std::string s = Slurp(out + ".1");
      size_t at = s.find("\nsummary:");
      if (at != std::string::npos && s.find("\ntotals:") != std::string::npos)
        count = std::atof(s.c_str() + at + 9);
      else
        SleepFor(0.05);
    }
  }
  const std::string pidTag = "-" + std::to_string(p->pid) + "-";
  Stop(*p);
  // A killed valgrind leaves its debugger pipes behind.
  const char* tmp = std::getenv("TMPDIR");
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tmp && *tmp ? tmp : "/tmp", ec)) {
    std::string entry = e.path().filename().string();
    if (entry.rfind("vgdb-pipe-", 0) == 0 && entry.find(pidTag) != std::string::npos)
      fs::remove(e.path(), ec);
  }
  if (!count) why = shown ? "no callgrind dump" : "no appeal under valgrind";
  return count;
}

void DisplayFileInstructions(const std::string& sliceFile, size_t bytes, double vtermPerByte) {
  const std::string fig = "instructions/byte, DisplayFile in the door";
  const std::string ref = Fmt("%.1f (libvterm)", vtermPerByte);
  if (RunQuiet("callgrind_control --version >/dev/null 2>&1") != 0) {
    AddNa(fig, "callgrind_control not installed", ref, "-");
    return;
  }
  const std::string line = "\x1b[1;37mA small screen\r\n";
  std::string smallFile = opt.work + "/callgrind-small.ans";
  {
    std::ofstream f(smallFile, std::ios::binary | std::ios::trunc);
    f << line;
  }
  std::string why;
  auto big = DoorInstructionsAtAppeal("callgrind-door", sliceFile, why);
  auto small = big ? DoorInstructionsAtAppeal("callgrind-small", smallFile, why) : std::nullopt;
  if (!big || !small) return AddNa(fig, why, ref, "-");
  double a = (*big - *small) / static_cast<double>(bytes - line.size());
  AddRow({fig, Fmt("%.1f", a), ref, Ratio(a, vtermPerByte), "-", "-"});
  std::string top = Capture("callgrind_annotate " + Quote(opt.work + "/callgrind-door.out.1") +
                            " 2>/dev/null | grep -E '^ *[0-9,]+ +\\(' | sed 's/ \\[[^]]*\\]$//' | head -14");
  if (!top.empty())
    diagnostics += "\n== instructions of the door up to the appeal by function, callgrind (" +
                   std::to_string(bytes) + "-byte screen file)\n" + top;
}

void InProcessFigures(const std::string& screenFile, const std::string& data) {
  std::fprintf(stderr, "local ANSI interpreter in process\n");
  const std::string target5 = "<= 1/5 of libvterm";
  bool have = !opt.ansiCount.empty() && access(opt.ansiCount.c_str(), X_OK) == 0;
  bool haveBench = !opt.ansiBench.empty() && access(opt.ansiBench.c_str(), X_OK) == 0;
  bool built = (have || haveBench) &&
               RunQuiet(Quote(have ? opt.ansiCount : opt.ansiBench) + " --probe >/dev/null 2>&1") == 0;
  if (haveBench && built) {
    std::string csv = Capture("BENCH_SCREEN_FILE=" + Quote(screenFile) + " " +
                              Quote(opt.ansiBench) + " --benchmark_format=csv" +
                              " --benchmark_min_time=" + (opt.quick ? "0.05" : "1") +
                              " 2>/dev/null");
    auto law = CsvBytesPerSecond(csv, "BM_LocalAnsiWrite");
    auto afc = CsvBytesPerSecond(csv, "BM_AnsiFeedChar");
    auto vt = CsvBytesPerSecond(csv, "BM_VtermInputWrite");
    std::string vtText = vt ? MBs(*vt) + " (vterm_input_write)" : "n/a";
    if (law)
      AddRow({"LocalAnsiWrite, in process", MBs(*law), vtText, vt ? Ratio(*law, *vt) : "-",
              "-", "-"});
    else
      AddNa("LocalAnsiWrite, in process", "benchmark gave no figure", vtText, "-");
    if (afc)
      AddRow({"AnsiFeedChar, in process", MBs(*afc), vtText, vt ? Ratio(*afc, *vt) : "-",
              "-", "-"});
  } else {
    AddNa("LocalAnsiWrite, in process",
          !haveBench ? "no bench_ansi (libvterm or Google Benchmark missing)" : "not built",
          "vterm_input_write", "-");
  }
  if (!built) {
    AddNa("instructions/byte, LocalAnsiWrite",
          have ? "not built" : "no bench_ansi_count (libvterm missing)", "libvterm", target5);
    return;
  }
  if (RunQuiet("valgrind --version >/dev/null 2>&1") != 0) {
    AddNa("instructions/byte, LocalAnsiWrite", "valgrind not installed", "libvterm", target5);
    return;
  }
  // Instructions per byte do not depend on the length; a slice keeps valgrind short.
  std::string slice = data.substr(0, opt.quick ? 256 * 1024 : 4 * 1024 * 1024);
  std::string sliceFile = opt.work + "/callgrind.ans";
  {
    std::ofstream f(sliceFile, std::ios::binary);
    f << slice;
  }
  auto door = CallgrindInstructions("door", sliceFile, opt.work + "/callgrind.door.out");
  auto vt = CallgrindInstructions("vterm", sliceFile, opt.work + "/callgrind.vterm.out");
  if (!door || !vt) {
    AddNa("instructions/byte, LocalAnsiWrite", "callgrind run failed", "libvterm", target5);
    return;
  }
  double a = *door / slice.size(), b = *vt / slice.size();
  std::string top = Capture("callgrind_annotate " + Quote(opt.work + "/callgrind.door.out") +
                            " 2>/dev/null | grep -E '^ *[0-9,]+ +\\(' | sed 's/ \\[[^]]*\\]$//' | head -12");
  if (!top.empty())
    diagnostics += "\n== instructions of LocalAnsiWrite by function, callgrind (" +
                   std::to_string(slice.size()) + " bytes)\n" + top;
  // Three decimals: the target sits at 0.200 and two would round across it.
  AddRow({"instructions/byte, LocalAnsiWrite", Fmt("%.1f", a), Fmt("%.1f (libvterm)", b),
          Fmt("%.3fx", a / b), target5, Met(a * 5 <= b)});
  DisplayFileInstructions(sliceFile, slice.size(), b);
}

// ---------------------------------------------------------------- figure 5: start-up

struct StartResult {
  double firstByte = 0, wholeRun = 0;
  bool ok = false;
  std::string why;
};

StartResult MeasureStart(const std::vector<std::string>& argv, const std::string& waitDir,
                         const std::string& endDir, int runs) {
  StartResult out;
  std::vector<double> first, whole;
  for (int i = 0; i < runs; ++i) {
    // Exec to the first byte on the link.
    auto p = Spawn(argv, waitDir, Console::kNone, "", 0);
    if (!p) return out;
    pollfd q{p->sock, POLLIN, 0};
    int n = poll(&q, 1, 5000);
    double t1 = Now();
    char byte;
    // A hang-up wakes the poll too: only a byte counts.
    n = n > 0 ? static_cast<int>(recv(p->sock, &byte, 1, MSG_DONTWAIT)) : 0;
    Stop(*p);
    if (n <= 0) {
      out.why = "no byte on the link";
      return out;
    }
    first.push_back(t1 - execTimes[0]);
    // The whole run of a door that ends at once: the key is already waiting.
    p = Spawn(argv, endDir, Console::kNone, "x", 1);
    if (!p) return out;
    bool ended = WaitExit(*p, 10);
    double t2 = Now();
    int st = p->status;
    // It must have shown the banner and waited, not given up early.
    Plain plain;
    bool banner = ended && ReadUntil(p->sock, plain, kPressAKey, 1);
    Stop(*p);
    if (ended && !banner) {
      out.why = "ended without \"Press A Key!\"";
      return out;
    }
    if (!ended || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      out.why = ended ? "ended with status " + std::to_string(WIFEXITED(st) ? WEXITSTATUS(st)
                                                                               : 128 + WTERMSIG(st))
                      : "did not end";
      return out;
    }
    whole.push_back(t2 - execTimes[1]);
  }
  out.firstByte = Percentile(first, 0.5);
  out.wholeRun = Percentile(whole, 0.5);
  out.ok = true;
  return out;
}

std::string Ms(double s) { return Fmt("%.3f ms", s * 1e3); }

void StartFigures() {
  const int runs = opt.quick ? 10 : 200;
  std::fprintf(stderr, "start-up (%d runs each)\n", runs);
  std::string waitDir = MakeBoard("start-wait", 10, "100\r\n");
  std::string endDir = MakeBoard("start-end", 10, "");
  // Interleaved by figure so that both see the same machine.
  StartResult ref = MeasureStart({opt.ref, "start"}, waitDir, endDir, runs);
  StartResult door = MeasureStart({opt.door}, waitDir, endDir, runs);
  const std::string n = " (p50 of " + std::to_string(runs) + ")";
  std::string r1 = ref.ok ? Ms(ref.firstByte) + " (minimal)" : "n/a";
  std::string r2 = ref.ok ? Ms(ref.wholeRun) + " (minimal)" : "n/a";
  if (!door.ok) {
    AddNa("start-up, exec to first byte" + n, "not built: " + door.why, r1, "<= 2x minimal");
    AddNa("start-up, whole run, empty level file" + n, "not built: " + door.why, r2,
          "<= 2x minimal");
    return;
  }
  AddRow({"start-up, exec to first byte" + n, Ms(door.firstByte), r1,
          Ratio(door.firstByte, ref.firstByte), "<= 2x minimal",
          Met(door.firstByte <= 2 * ref.firstByte)});
  AddRow({"start-up, whole run, empty level file" + n, Ms(door.wholeRun), r2,
          Ratio(door.wholeRun, ref.wholeRun), "<= 2x minimal",
          Met(door.wholeRun <= 2 * ref.wholeRun)});
}

// ---------------------------------------------------------------- main

void PrintTable() {
  const char* head[6] = {"figure", "value", "reference", "ratio", "target", "met?"};
  size_t w[6];
  for (int i = 0; i < 6; ++i) w[i] = std::strlen(head[i]);
  auto cells = [](const Row& r) {
    return std::vector<const std::string*>{&r.figure, &r.value,  &r.reference,
                                           &r.ratio,  &r.target, &r.met};
  };
  for (const Row& r : rows) {
    auto c = cells(r);
    for (int i = 0; i < 6; ++i) w[i] = std::max(w[i], c[i]->size());
  }
  auto line = [&](const std::vector<std::string>& c) {
    std::string s = "|";
    for (int i = 0; i < 6; ++i) s += " " + c[i] + std::string(w[i] - c[i].size(), ' ') + " |";
    std::printf("%s\n", s.c_str());
  };
  line({head[0], head[1], head[2], head[3], head[4], head[5]});
  std::vector<std::string> sep;
  for (int i = 0; i < 6; ++i) sep.push_back(std::string(w[i], '-'));
  line(sep);
  for (const Row& r : rows) {
    auto c = cells(r);
    line({*c[0], *c[1], *c[2], *c[3], *c[4], *c[5]});
  }
}

int PrintUsage() {
  std::fprintf(stderr,
               "usage: bench_harness --door BIN --ref BIN [--ansi-bench BIN] "
               "[--ansi-count BIN] --corpus DIR --work DIR [--quick]\n"
               "       [--only idle,many,keys,screen,ansi,start]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&](std::string& into) {
      if (i + 1 < argc) into = argv[++i];
    };
    if (a == "--quick") opt.quick = true;
    else if (a == "--door") val(opt.door);
    else if (a == "--ref") val(opt.ref);
    else if (a == "--ansi-bench") val(opt.ansiBench);
    else if (a == "--ansi-count") val(opt.ansiCount);
    else if (a == "--corpus") val(opt.corpus);
    else if (a == "--work") val(opt.work);
    else if (a == "--only") val(opt.only);
    else return PrintUsage();
  }
  if (opt.door.empty() || opt.ref.empty() || opt.work.empty()) return PrintUsage();
  opt.door = fs::absolute(opt.door).string();
  opt.ref = fs::absolute(opt.ref).string();
  if (!opt.ansiBench.empty()) opt.ansiBench = fs::absolute(opt.ansiBench).string();
  if (!opt.ansiCount.empty()) opt.ansiCount = fs::absolute(opt.ansiCount).string();
  fs::create_directories(opt.work);
  opt.work = fs::absolute(opt.work).string();

  // A thousand links and more for the many-doors figure.
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  // Every door here talks to its caller on standard input and output.
  unsetenv("DONORCHECK_PORTS");
  signal(SIGPIPE, SIG_IGN);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGSEGV, SIGABRT}) signal(s, OnFatalSignal);
  std::atexit(KillAllChildren);
  execTimes = static_cast<double*>(mmap(nullptr, kExecSlots * sizeof(double),
                                        PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                                        -1, 0));

  const size_t size = opt.quick ? 2u << 20 : 32u << 20;
  std::string data = BuildScreenBytes(size);
  std::string screenFile = opt.work + "/screen.ans";
  {
    std::ofstream f(screenFile, std::ios::binary | std::ios::trunc);
    f << data;
  }

  if (opt.Runs("idle")) IdleFigures();
  if (opt.Runs("many")) ManyDoorsFigure();
  if (opt.Runs("keys")) KeyLatencyFigures();
  if (opt.Runs("screen")) ScreenFileFigures(screenFile, data);
  if (opt.Runs("ansi")) InProcessFigures(screenFile, data);
  if (opt.Runs("start")) StartFigures();
  KillAllChildren();

  std::printf("\n");
  PrintTable();
  std::printf("%s", diagnostics.c_str());
  if (opt.quick) std::printf("\nquick pass: short windows and small files; figures are rough\n");
  return 0;
}
