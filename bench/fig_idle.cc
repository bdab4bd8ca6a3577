// Figures of waiting doors: idle CPU and wake-ups of one door and of many, memory.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "harness.h"

namespace bench {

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

}  // namespace bench
