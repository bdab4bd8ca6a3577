// Figures of waiting doors: idle CPU and wake-ups of one door and of many, memory.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "harness.h"

namespace bench {

// Targets: a waiting door's share of one core, its peak resident memory, and its
// proportional share of memory when many doors run.
constexpr double kIdlePctPerDoor = 0.005;
constexpr double kRssMb = 1.2;  // MB as the table prints them: KiB / 1024
constexpr long long kPssPerDoorKb = 150;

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

void IdleFigures() {
  std::fprintf(stderr, "idle cost and memory\n");
  const double window = opt.quick ? 1.5 : 10;
  const std::string target = Fmt("<= %.3g%%", kIdlePctPerDoor);
  const std::string rssTarget = Fmt("<= %.1f MB", kRssMb);
  std::string dir = MakeBoard("idle", 10, "100\r\n");
  auto headless = WaitingDoor(dir, Console::kNone, 10);
  auto drawn = headless ? WaitingDoor(dir, Console::kPty, 10) : nullptr;
  auto floorProc = Spawn({opt.ref, "poll"}, dir, Console::kNone);
  auto tick = Spawn({opt.ref, "tick"}, dir, Console::kNone);
  auto busy = Spawn({opt.ref, "busy"}, dir, Console::kNone);
  if (!floorProc || !tick || !busy) {
    AddNa("idle CPU, 1 door, no terminal", "could not start the references", "-", target);
    for (auto* p : {&headless, &drawn, &floorProc, &tick, &busy})
      if (*p) Stop(**p);
    return;
  }
  SleepFor(0.5);  // past the first status refresh and the references' start
  std::vector<std::vector<pid_t>> groups = {
      {floorProc->pid}, {busy->pid}, {tick->pid}, {}, {}};
  if (headless) groups[3] = {headless->pid};
  if (drawn) groups[4] = {drawn->pid};
  auto r = MeasureIdle(groups, window);
  const IdleResult &fl = r[0], &bz = r[1], &tk = r[2], &hd = r[3], &dr = r[4];
  // The floor of a waiting door: a static C program that wakes once a second, as the
  // door must to keep the caller's minutes current.
  const std::string tickCpu = Pct(tk.cpuPct) + " (1 Hz wake-up)";
  const std::string rssRef = Fmt("%.2f MB", fl.hwmKb / 1024.0) + " (static C poll)";
  if (hd.ok) {
    AddRow({"idle CPU, 1 door, no terminal", Pct(hd.cpuPct), tickCpu,
            Ratio(hd.cpuPct, tk.cpuPct), target, Met(hd.cpuPct <= kIdlePctPerDoor)});
    AddRow({"idle CPU, 1 door vs blocked in poll", Pct(hd.cpuPct),
            Pct(fl.cpuPct) + " (poll)", Ratio(hd.cpuPct, fl.cpuPct), "-", "-"});
    AddRow({"idle CPU, 1 door vs busy-polling loop", Pct(hd.cpuPct),
            Pct(bz.cpuPct) + " (busy)", Ratio(hd.cpuPct, bz.cpuPct), "-", "-"});
    AddRow({"wake-ups/s, 1 door, no terminal", Fmt("%.1f", hd.wakeups),
            Fmt("%.1f", tk.wakeups) + " (1 Hz wake-up)", Ratio(hd.wakeups, tk.wakeups), "-",
            "-"});
    if (hd.wakeups > 0)
      AddRow({"CPU per wake-up, 1 door, no terminal", Us(hd.cpuPct / 100 / hd.wakeups),
              tk.wakeups > 0 ? Us(tk.cpuPct / 100 / tk.wakeups) + " (1 Hz wake-up)" : "-",
              tk.wakeups > 0 ? Ratio(hd.cpuPct / hd.wakeups, tk.cpuPct / tk.wakeups) : "-",
              "-", "-"});
    AddRow({"peak RSS, waiting door", Fmt("%.2f MB", hd.hwmKb / 1024.0), rssRef,
            Ratio(hd.hwmKb, fl.hwmKb), rssTarget, Met(hd.hwmKb / 1024.0 <= kRssMb)});
    AddRow({"PSS, waiting door", Fmt("%.2f MB", hd.pssKb / 1024.0),
            Fmt("%.2f MB", fl.pssKb / 1024.0) + " (static C poll)", Ratio(hd.pssKb, fl.pssKb),
            "-", "-"});
  } else {
    const std::string why = whyNoDoor;
    AddNa("idle CPU, 1 door, no terminal", why, tickCpu, target);
    AddNa("wake-ups/s, 1 door, no terminal", why, Fmt("%.1f", tk.wakeups) + " (1 Hz wake-up)",
          "-");
    AddNa("peak RSS, waiting door", why, rssRef, rssTarget);
  }
  if (dr.ok) {
    AddRow({"idle CPU, 1 door, sysop's pty", Pct(dr.cpuPct), tickCpu,
            Ratio(dr.cpuPct, tk.cpuPct), target, Met(dr.cpuPct <= kIdlePctPerDoor)});
    AddRow({"wake-ups/s, 1 door, sysop's pty", Fmt("%.1f", dr.wakeups),
            Fmt("%.1f", tk.wakeups) + " (1 Hz wake-up)", Ratio(dr.wakeups, tk.wakeups), "-",
            "-"});
  } else if (hd.ok) {
    AddNa("idle CPU, 1 door, sysop's pty", whyNoDoor, tickCpu, target);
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
  for (auto* p : {&headless, &drawn, &floorProc, &tick, &busy})
    if (*p) Stop(**p);
}

void ManyDoorsFigure() {
  const int n = opt.quick ? 50 : 500;
  std::fprintf(stderr, "%d doors at once\n", n);
  const double window = opt.quick ? 1.5 : 10;
  const std::string label = std::to_string(n) + " doors";
  const std::string target = Fmt("<= %.3g%%", n * kIdlePctPerDoor);
  std::string dir = MakeBoard("many", 10, "100\r\n");
  std::vector<std::unique_ptr<Proc>> doors, refs;
  for (int i = 0; i < n; ++i) {
    auto d = Spawn({opt.door}, dir, Console::kNone);
    auto r = Spawn({opt.ref, "tick"}, dir, Console::kNone);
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
            Pct(r[1].cpuPct) + " (1 Hz wake-ups)", Ratio(r[0].cpuPct, r[1].cpuPct), target,
            Met(r[0].cpuPct <= n * kIdlePctPerDoor)});
    AddRow({"wake-ups/s, " + label + " total", Fmt("%.0f", r[0].wakeups),
            Fmt("%.0f", r[1].wakeups) + " (1 Hz wake-ups)", Ratio(r[0].wakeups, r[1].wakeups),
            "-", "-"});
    const double perDoor = static_cast<double>(r[0].pssKb) / n;
    const double perRef = static_cast<double>(r[1].pssKb) / n;
    AddRow({"PSS per waiting door, " + label, Fmt("%.0f KiB", perDoor),
            Fmt("%.0f KiB", perRef) + " (static C)", Ratio(perDoor, perRef),
            Fmt("<= %.0f KiB", kPssPerDoorKb), Met(perDoor <= kPssPerDoorKb)});
    AddRow({"PSS, " + label + " total", Fmt("%.1f MB", r[0].pssKb / 1024.0),
            Fmt("%.1f MB", r[1].pssKb / 1024.0) + " (static C)", Ratio(r[0].pssKb, r[1].pssKb),
            "-", "-"});
  }
  for (auto& d : doors) Stop(*d);
  for (auto& r : refs) Stop(*r);
}

}  // namespace bench
