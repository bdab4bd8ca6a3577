// Figures of waiting doors: memory of one door alone, wake-ups and CPU of a pool of
// doors and of many, each beside as many floors that wake as often as the door (once a
// minute) on the same descriptors.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "harness.h"

namespace bench {

// Targets. CPU: a waiting door's wake-up (its poll's return, the minute's refresh of
// about 1,900 instructions, the next poll) against the floor's bare wake-up on the same
// descriptors; both find their pages cold after a minute, the door has a few more of
// them to touch. Memory: the door's own state that a wait touches (the console model,
// the serial driver's slots, the session record, the interpreter's and the renderer's
// state, the send buffer's page, a heap page) is about 7 pages beyond any static C
// program's; 8 are allowed, with each door's share of the image it has beyond the
// floor's. Resident memory alone: no more of its image than the door has beyond the
// floor's, and those 8 pages.
constexpr double kWakeRatio = 1.5;     // CPU per wake-up, door / floor, same cadence
constexpr double kManyRatio = 1.5;     // many doors' CPU / as many floors'
constexpr double kPerMinute = 1;       // wake-ups a started minute, nobody watching
constexpr long long kStateKb = 8 * 4;  // the door's own state beyond the floor's
constexpr int kPoolDoors = 10;         // doors (and floors) pooled for CPU per wake-up

struct IdleResult {
  double cpu = 0, seconds = 0;  // processor seconds over the window, and its length
  long long switches = 0;
  long long pssKb = 0, hwmKb = 0;
  bool ok = false;
};

std::vector<IdleResult> MeasureIdle(const std::vector<std::vector<pid_t>>& groups, double seconds) {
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
    for (size_t i = 0; i < groups[g].size(); ++i) {
      if (!before[g][i].ok || !after[g][i].ok) r.ok = false;
      r.cpu += after[g][i].cpu - before[g][i].cpu;
      r.switches += after[g][i].switches - before[g][i].switches;
      long long pss = PssKb(groups[g][i]);
      if (pss > 0) r.pssKb += pss;
      r.hwmKb = std::max(r.hwmKb, HwmKb(groups[g][i]));
    }
    r.seconds = dt;
  }
  return out;
}

// The wake-ups of `n` processes over the window: at most one a started minute each.
bool FewWakeups(const IdleResult& r, int n) {
  return r.switches <= kPerMinute * n * std::ceil(r.seconds / 60);
}

// The wake-up rows of a pool of doors beside its pool of floors: the count (asserted in
// every pass: it needs no quiet machine) and the CPU per wake-up (timed).
void WakeRows(const std::string& what, const IdleResult& door, const IdleResult& floor, int n) {
  const std::string span = Fmt(" (%.0f s)", door.seconds);
  const std::string pool = std::to_string(n) + (n == 1 ? " door, " : " doors, ");
  AddRow({"wake-ups, " + pool + what + span, Fmt("%.0f", static_cast<double>(door.switches)),
          Fmt("%.0f", static_cast<double>(floor.switches)) + " (wakes once a minute)",
          Ratio(door.switches, floor.switches), Fmt("<= %.0f a minute each", kPerMinute),
          Met(FewWakeups(door, n))});
  const std::string fig = "CPU per wake-up, " + pool + what + span;
  const std::string target = Fmt("<= %.1fx floor", kWakeRatio);
  if (door.switches == 0 || floor.switches == 0) {
    AddNa(fig, door.switches ? "the floor did not wake in the window" : "no wake-up in the window",
          "-", target);
    return;
  }
  const double a = door.cpu / door.switches, b = floor.cpu / floor.switches;
  AddRow({fig + Fmt(", over %.0f wake-ups", static_cast<double>(door.switches)), Us(a),
          Us(b) + Fmt(" (once a minute, same descriptors, %.0f wake-ups)",
                      static_cast<double>(floor.switches)),
          Ratio(a, b), target, Timed(a <= kWakeRatio * b)});
}

// What one waiting door has resident when nothing else of the harness runs, beside the
// floor alone.
void MemoryAlone(const std::string& dir) {
  auto door = WaitingDoor(dir, Console::kNone, 10);
  if (!door) {
    AddNa("peak RSS, 1 waiting door alone", whyNoDoor, "-", "-");
    return;
  }
  SleepFor(0.5);
  const long long doorHwm = HwmKb(door->pid), doorPss = PssKb(door->pid);
  Stop(*door);
  auto floor = Spawn({opt.ref, "minute"}, dir, Console::kNone);
  if (!floor) {
    AddNa("peak RSS, 1 waiting door alone", "could not start the floor", "-", "-");
    return;
  }
  SleepFor(0.5);
  const long long floorHwm = HwmKb(floor->pid), floorPss = PssKb(floor->pid);
  Stop(*floor);
  const long long extraKb = (ImageBytes(opt.door) - ImageBytes(opt.ref)) / 1024;
  const long long allowed = extraKb + kStateKb;
  const std::string target = Fmt("<= floor + %.0f KiB", static_cast<double>(allowed));
  const std::string why =
      Fmt(" (static C; the door's image is %.0f KiB more)", static_cast<double>(extraKb));
  AddRow({"peak RSS, 1 waiting door alone", Fmt("%.0f KiB", static_cast<double>(doorHwm)),
          Fmt("%.0f KiB", static_cast<double>(floorHwm)) + why, Ratio(doorHwm, floorHwm), target,
          Met(extraKb > 0 && doorHwm <= floorHwm + allowed)});
  AddRow({"PSS, 1 waiting door alone", Fmt("%.0f KiB", static_cast<double>(doorPss)),
          Fmt("%.0f KiB", static_cast<double>(floorPss)) + why, Ratio(doorPss, floorPss), target,
          Met(extraKb > 0 && doorPss <= floorPss + allowed)});
}

void IdleFigures() {
  std::fprintf(stderr, "idle cost and memory\n");
  std::string dir = MakeBoard("idle", 10, "100\r\n");
  MemoryAlone(dir);
  // Pools of doors and floors, so that CPU per wake-up is taken over several wake-ups of
  // each in one window of just over a minute (every door wakes at least once in it).
  const int n = opt.quick ? 3 : kPoolDoors;
  const double window = opt.quick ? 3 : 61;
  std::vector<std::unique_ptr<Proc>> procs;
  std::vector<std::vector<pid_t>> groups(4);  // doors no terminal, pty; floors the same
  std::string why;
  for (int i = 0; i < n && why.empty(); ++i) {
    for (Console c : {Console::kNone, Console::kPty}) {
      auto d = WaitingDoor(dir, c, 10);
      auto f = Spawn({opt.ref, "minute"}, dir, c);
      if (!d || !f) {
        why = !d ? whyNoDoor : "could not start the floor";
        break;
      }
      const size_t g = c == Console::kNone ? 0 : 1;
      groups[g].push_back(d->pid);
      groups[g + 2].push_back(f->pid);
      procs.push_back(std::move(d));
      procs.push_back(std::move(f));
    }
  }
  if (!why.empty()) {
    AddNa("wake-ups, no terminal", why, "-", "-");
  } else {
    SleepFor(0.5);  // past the first status refresh and the floors' start
    auto r = MeasureIdle(groups, window);
    WakeRows("no terminal", r[0], r[2], n);
    WakeRows("sysop's pty", r[1], r[3], n);
  }
  // What the waiting door's wake-ups are: its system calls over a few seconds.
  if (!opt.quick && !procs.empty() && RunQuiet("strace -V >/dev/null 2>&1") == 0) {
    for (size_t i : {size_t{0}, size_t{2}}) {
      if (i >= procs.size()) continue;
      std::string out =
          Capture("timeout -s INT 5 strace -c -p " + std::to_string(procs[i]->pid) + " 2>&1");
      diagnostics += std::string("\n== system calls of a waiting door over 5 s (") +
                     (i == 0 ? "no terminal" : "sysop's pty") + "), strace -c\n" + out;
    }
  }
  for (auto& p : procs) Stop(*p);
}

void ManyDoorsFigure() {
  const int n = opt.quick ? 50 : 500;
  std::fprintf(stderr, "%d doors at once\n", n);
  // Just over a minute: every door wakes at least once in it.
  const double window = opt.quick ? 3 : 61;
  const std::string label = std::to_string(n) + " doors";
  const std::string target = Fmt("<= %.1fx floor", kManyRatio);
  std::string dir = MakeBoard("many", 10, "100\r\n");
  std::vector<std::unique_ptr<Proc>> doors, refs;
  for (int i = 0; i < n; ++i) {
    auto d = Spawn({opt.door}, dir, Console::kNone);
    auto r = Spawn({opt.ref, "minute"}, dir, Console::kNone);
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
      AnswerProbes(doors[i]->sock, plains[i]);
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
          doorPids.empty()
              ? "not built: no \"Press A Key!\""
              : std::to_string(doorPids.size()) + " of " + std::to_string(n) + " waiting",
          "-", target);
  } else {
    SleepFor(0.5);
    auto r = MeasureIdle({doorPids, refPids}, window);
    const std::string span = Fmt(" (%.0f s)", r[0].seconds);
    const double doorPct = r[0].cpu / r[0].seconds * 100, refPct = r[1].cpu / r[1].seconds * 100;
    AddRow({"idle CPU, " + label + " total" + span, Pct(doorPct),
            Pct(refPct) + " (as many waking once a minute, same descriptors)",
            Ratio(doorPct, refPct), target, Timed(doorPct <= kManyRatio * refPct)});
    AddRow({"wake-ups, " + label + " total" + span, Fmt("%.0f", static_cast<double>(r[0].switches)),
            Fmt("%.0f", static_cast<double>(r[1].switches)) + " (as many waking once a minute)",
            Ratio(r[0].switches, r[1].switches), Fmt("<= %.0f a minute each", kPerMinute),
            Met(FewWakeups(r[0], n))});
    // The door's own state, and its share of the image it has beyond the floor's.
    const double perDoor = static_cast<double>(r[0].pssKb) / n;
    const double perRef = static_cast<double>(r[1].pssKb) / n;
    const double extraKb = (ImageBytes(opt.door) - ImageBytes(opt.ref)) / 1024.0;
    const double allowed = kStateKb + std::max(0.0, extraKb) / n;
    AddRow({"PSS per waiting door, " + label, Fmt("%.1f KiB", perDoor),
            Fmt("%.1f KiB", perRef) + Fmt(" (static C; totals %.1f", r[0].pssKb / 1024.0) +
                Fmt(" and %.1f MB)", r[1].pssKb / 1024.0),
            Ratio(perDoor, perRef), Fmt("<= floor + %.1f KiB", allowed),
            Met(extraKb > 0 && perDoor <= perRef + allowed)});
  }
  for (auto& d : doors) Stop(*d);
  for (auto& r : refs) Stop(*r);
}

}  // namespace bench
