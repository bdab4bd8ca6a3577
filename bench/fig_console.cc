// Figures of the node's console offered to watchers: a waiting door that offers it with
// nobody attached beside the same door with it turned off, and one with a watcher
// attached, over the same window.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "harness.h"

namespace bench {
namespace {

struct Idle {
  double cpuPct = 0, wakeups = 0;
  bool ok = false;
};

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

// An attached watcher speaking the link by hand: version 1, attach; it takes the first
// frames and then only what the door sends (nothing, while the door waits).
int Attach(const std::string& path) {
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

std::vector<Idle> Measure(const std::vector<pid_t>& pids, double seconds) {
  std::vector<Usage> before, after;
  double t0 = Now();
  for (pid_t p : pids) before.push_back(ReadUsage(p));
  SleepFor(seconds);
  for (pid_t p : pids) after.push_back(ReadUsage(p));
  double dt = Now() - t0;
  std::vector<Idle> out(pids.size());
  for (size_t i = 0; i < pids.size(); ++i) {
    out[i].ok = before[i].ok && after[i].ok;
    out[i].cpuPct = (after[i].cpu - before[i].cpu) / dt * 100;
    out[i].wakeups = static_cast<double>(after[i].switches - before[i].switches) / dt;
  }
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
  // Just under a minute: a door with nobody to show its status line to wakes once in it.
  const double window = opt.quick ? 1.5 : 59.5;
  const std::string dirOffered = opt.work + "/console-offered";
  const std::string dirWatched = opt.work + "/console-watched";
  auto off = DoorWith("console-off", "DONORCHECK_CONSOLE", "off");
  auto offered = off ? DoorWith("console-offered", "DONORCHECK_CONSOLE_DIR", dirOffered) : nullptr;
  auto watched =
      offered ? DoorWith("console-watched", "DONORCHECK_CONSOLE_DIR", dirWatched) : nullptr;
  int watcher = watched ? Attach(dirWatched + "/node1.sock") : -1;
  if (!off || !offered || !watched || watcher < 0) {
    AddNa("wake-ups/s, 1 door, console offered, nobody attached",
          watched ? "could not attach a watcher" : whyNoDoor, "-", "same as console off");
    for (auto* p : {&off, &offered, &watched})
      if (*p) Stop(**p);
    if (watcher >= 0) close(watcher);
    return;
  }
  SleepFor(0.5);  // past the first status refresh
  auto r = Measure({off->pid, offered->pid, watched->pid}, window);
  const Idle &o = r[0], &n = r[1], &w = r[2];
  if (o.ok && n.ok && w.ok) {
    const std::string offCpu = Pct(o.cpuPct) + " (console off)";
    const std::string span = Fmt("%.0f s", window);
    auto count = [&](const Idle& i) { return Fmt("%.0f", i.wakeups * window); };
    AddRow({"wake-ups in " + span + ", 1 door, console offered, nobody attached", count(n),
            count(o) + " (console off)", Ratio(n.wakeups, o.wakeups), "same as console off",
            Met(n.wakeups * window <= o.wakeups * window + 0.5)});
    AddRow({"idle CPU, 1 door, console offered, nobody attached", Pct(n.cpuPct), offCpu,
            Ratio(n.cpuPct, o.cpuPct), "-", "-"});
    AddRow({"wake-ups in " + span + ", 1 door, 1 watcher attached", count(w),
            count(o) + " (console off)", Ratio(w.wakeups, o.wakeups), "-", "-"});
    AddRow({"idle CPU, 1 door, 1 watcher attached", Pct(w.cpuPct), offCpu,
            Ratio(w.cpuPct, o.cpuPct), "-", "-"});
  } else {
    AddNa("wake-ups/s, 1 door, console offered, nobody attached", "no usage in /proc", "-",
          "same as console off");
  }
  // The system calls while the door waits, with and without the console.
  if (!opt.quick && RunQuiet("strace -V >/dev/null 2>&1") == 0) {
    std::string listOn, listWatched;
    SystemCalls(offered->pid, 5, listOn);
    SystemCalls(watched->pid, 5, listWatched);
    diagnostics += "\n== system calls of a waiting door over 5 s, console offered, strace -c\n" +
                   listOn + "\n== the same, one watcher attached\n" + listWatched;
  }
  close(watcher);
  for (auto* p : {&off, &offered, &watched}) Stop(**p);
}

}  // namespace bench
