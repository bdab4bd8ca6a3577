// Figures of the node's console offered to watchers: a waiting door that offers it with
// nobody attached beside the same door with it turned off, and one with a watcher
// attached, over the same window.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "harness.h"

namespace bench {
namespace {

constexpr double kOfferRatio = 1.5;  // CPU against the same doors with the console off

// A door waiting at "Press A Key!" with one more variable in its environment.
std::unique_ptr<Proc> DoorWith(const std::string& name, const std::string& var,
                               const std::string& value) {
  std::string dir = MakeBoard(name, 10, "100\r\n");
  const char* was = std::getenv(var.c_str());
  const std::string saved = was ? was : "";
  setenv(var.c_str(), value.c_str(), 1);
  auto p = WaitingDoor(dir, Console::kNone, 10);
  if (was)
    setenv(var.c_str(), saved.c_str(), 1);
  else
    unsetenv(var.c_str());
  return p;
}

}  // namespace

// An attached watcher speaking the link by hand: version 1, attach; it takes the first
// frames and then only what the door sends (nothing, while the door waits).
int AttachWatcher(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || write(fd,
                                                                           "\x01"
                                                                           "A",
                                                                           2) != 2) {
    close(fd);
    return -1;
  }
  char buf[16384];
  for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, 300) > 0;)
    if (read(fd, buf, sizeof buf) <= 0) break;
  return fd;
}

namespace {

struct Pool {
  double cpu = 0;
  long long switches = 0;
  bool ok = true;
};

// CPU seconds and wake-ups of each group over the same window.
std::vector<Pool> Measure(const std::vector<std::vector<pid_t>>& groups, double seconds,
                          double& span) {
  std::vector<std::vector<Usage>> before(groups.size());
  const double t0 = Now();
  for (size_t g = 0; g < groups.size(); ++g)
    for (pid_t p : groups[g]) before[g].push_back(ReadUsage(p));
  SleepFor(seconds);
  std::vector<Pool> out(groups.size());
  for (size_t g = 0; g < groups.size(); ++g)
    for (size_t i = 0; i < groups[g].size(); ++i) {
      const Usage u = ReadUsage(groups[g][i]);
      out[g].ok = out[g].ok && u.ok && before[g][i].ok;
      out[g].cpu += u.cpu - before[g][i].cpu;
      out[g].switches += u.switches - before[g][i].switches;
    }
  span = Now() - t0;
  return out;
}

// System calls of a waiting process over `seconds`, as strace -c counts them; -1 when it
// cannot tell.
long long SystemCalls(pid_t pid, int seconds, std::string& listing) {
  listing = Capture("timeout -s INT " + std::to_string(seconds) + " strace -c -p " +
                    std::to_string(pid) + " 2>&1");
  std::istringstream in(listing);
  std::string line;
  long long calls = -1;
  while (std::getline(in, line)) {
    if (line.find(" total") == std::string::npos) continue;
    std::istringstream f(line);
    std::vector<std::string> w;
    for (std::string s; f >> s;) w.push_back(s);
    // % time, seconds, usecs/call, calls, [errors,] total
    if (w.size() >= 5) calls = std::atoll(w[3].c_str());
  }
  return calls;
}

}  // namespace

void ConsoleFigures() {
  std::fprintf(stderr, "console offered to watchers\n");
  // Just over a minute: a door with nobody to show its status line to wakes once in it.
  // Pools of doors, so that CPU is taken over several wake-ups of each kind.
  const double window = opt.quick ? 3 : 61;
  const int n = opt.quick ? 2 : 10;
  std::vector<std::unique_ptr<Proc>> off, offered;
  for (int i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    if (auto p = DoorWith("console-off-" + k, "DONORCHECK_CONSOLE", "off"))
      off.push_back(std::move(p));
    if (auto p = DoorWith("console-offered-" + k, "DONORCHECK_CONSOLE_DIR",
                          opt.work + "/console-offered-" + k))
      offered.push_back(std::move(p));
  }
  const std::string dirWatched = opt.work + "/console-watched";
  auto watched = DoorWith("console-watched", "DONORCHECK_CONSOLE_DIR", dirWatched);
  int watcher = watched ? AttachWatcher(dirWatched + "/node1.sock") : -1;
  auto second = Spawn({opt.ref, "second"}, opt.work, Console::kNone);
  auto stopAll = [&] {
    for (auto& p : off) Stop(*p);
    for (auto& p : offered) Stop(*p);
    if (watched) Stop(*watched);
    if (second) Stop(*second);
    if (watcher >= 0) close(watcher);
  };
  if (static_cast<int>(off.size()) < n || static_cast<int>(offered.size()) < n || !watched ||
      watcher < 0 || !second) {
    AddNa("wake-ups, console offered, nobody attached",
          !second   ? "could not start the floor"
          : watched ? "could not attach a watcher"
                    : whyNoDoor,
          "-", "same as console off");
    stopAll();
    return;
  }
  SleepFor(0.5);  // past the first status refresh
  std::vector<std::vector<pid_t>> groups(4);
  for (auto& p : off) groups[0].push_back(p->pid);
  for (auto& p : offered) groups[1].push_back(p->pid);
  groups[2] = {watched->pid};
  groups[3] = {second->pid};
  double span = 0;
  auto r = Measure(groups, window, span);
  const Pool &o = r[0], &on = r[1], &w = r[2], &f = r[3];
  if (!o.ok || !on.ok || !w.ok || !f.ok) {
    AddNa("wake-ups, console offered, nobody attached", "no usage in /proc", "-",
          "same as console off");
    stopAll();
    return;
  }
  const std::string sp = Fmt(" (%.0f s)", span);
  const std::string pool = std::to_string(n) + " doors, ";
  auto count = [](const Pool& p) { return Fmt("%.0f", static_cast<double>(p.switches)); };
  // Offering the console costs a waiting door nothing: no more wake-ups (counted, in
  // every pass) and no more CPU than the same doors with it off.
  AddRow({"wake-ups, " + pool + "console offered, nobody attached" + sp, count(on),
          count(o) + " (console off)", Ratio(on.switches, o.switches), "<= 1 a minute each, as off",
          Met(on.switches <= n * std::ceil(span / 60))});
  const std::string cpuTarget = Fmt("<= %.1fx", kOfferRatio);
  if (on.switches > 0 && o.switches > 0) {
    const double a = on.cpu / on.switches, b = o.cpu / o.switches;
    AddRow({"CPU per wake-up, " + pool + "console offered, nobody attached" + sp +
                Fmt(", over %.0f wake-ups", static_cast<double>(on.switches)),
            Us(a), Us(b) + Fmt(" (console off, %.0f wake-ups)", static_cast<double>(o.switches)),
            Ratio(a, b), cpuTarget + " console off", Timed(a <= kOfferRatio * b)});
  } else {
    AddNa("CPU per wake-up, " + pool + "console offered, nobody attached",
          "no wake-up in the window", "-", cpuTarget + " console off");
  }
  // With a watcher attached the door refreshes each second: against a floor that wakes
  // each second on a waiting door's descriptors.
  AddRow({"wake-ups, 1 door, 1 watcher attached" + sp, count(w),
          count(f) + " (static C, once a second)", Ratio(w.switches, f.switches), "<= 1 a second",
          Met(w.switches <= std::ceil(span) + 1)});
  if (w.switches > 0 && f.switches > 0) {
    const double a = w.cpu / w.switches, b = f.cpu / f.switches;
    AddRow({"CPU per wake-up, 1 door, 1 watcher attached" + sp, Us(a),
            Us(b) + " (static C, once a second)", Ratio(a, b), cpuTarget + " floor",
            Timed(a <= kOfferRatio * b)});
  } else {
    AddNa("CPU per wake-up, 1 door, 1 watcher attached", "no wake-up in the window", "-",
          cpuTarget + " floor");
  }
  // The system calls while the door waits, with and without the console.
  if (!opt.quick && RunQuiet("strace -V >/dev/null 2>&1") == 0) {
    std::string listOn, listWatched;
    SystemCalls(offered[0]->pid, 5, listOn);
    SystemCalls(watched->pid, 5, listWatched);
    diagnostics += "\n== system calls of a waiting door over 5 s, console offered, strace -c\n" +
                   listOn + "\n== the same, one watcher attached\n" + listWatched;
  }
  stopAll();
}

}  // namespace bench
