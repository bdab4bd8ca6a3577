// Figures of waiting doors: idle CPU and wake-ups of one door and of many, memory.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "harness.h"

namespace bench {

// Targets: a waiting door's CPU per wake-up against the 1 Hz floor's, the wake-ups of a
// door that has nobody to show its status line to, memory, and many doors' total
// against as many floors.
constexpr double kIdlePctPerDoor = 0.005;
constexpr double kWakeRatio = 1.2;        // CPU per wake-up, 1 Hz door / 1 Hz floor
constexpr double kHeadlessPerMinute = 1;  // wake-ups a minute, no terminal, nobody watching
constexpr double kManyRatio = 1.5;        // many doors' CPU / as many 1 Hz floors'
constexpr double kRssMb = 1.0;            // MB as the table prints them: KiB / 1024
constexpr long long kPssPerDoorKb = 73;

struct IdleResult {
  double cpuPct = 0, wakeups = 0;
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
    r.cpu = cpu;
    r.seconds = dt;
    r.switches = sw;
  }
  return out;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void IdleFigures() {
  std::fprintf(stderr, "idle cost and memory\n");
  // A door with nobody to show its status line to wakes about once a minute: the
  // window is a minute long, in rounds whose medians give the per-wake figures.
  const int rounds = opt.quick ? 1 : 3;
  const double round = opt.quick ? 1.5 : 19.8;  // three make just under a minute
  const std::string rssTarget = Fmt("<= %.1f MB", kRssMb);
  std::string dir = MakeBoard("idle", 10, "100\r\n");
  auto headless = WaitingDoor(dir, Console::kNone, 10);
  auto drawn = headless ? WaitingDoor(dir, Console::kPty, 10) : nullptr;
  auto floorProc = Spawn({opt.ref, "poll"}, dir, Console::kNone);
  auto tick = Spawn({opt.ref, "tick"}, dir, Console::kNone);
  // The kernel's part of a wake-up that watches a terminal and the console's socket too.
  auto tickTty = Spawn({opt.ref, "ticktty"}, dir, Console::kPty);
  // A wake-up a minute, as the waiting doors' own: what such a wake-up costs any program.
  auto minute = Spawn({opt.ref, "minute"}, dir, Console::kNone);
  if (!floorProc || !tick || !tickTty || !minute) {
    AddNa("idle CPU, 1 door, no terminal", "could not start the references", "-", "-");
    for (auto* p : {&headless, &drawn, &floorProc, &tick, &tickTty, &minute})
      if (*p) Stop(**p);
    return;
  }
  SleepFor(0.5);  // past the first status refresh and the references' start
  std::vector<std::vector<pid_t>> groups = {{floorProc->pid}, {tick->pid},  {}, {},
                                            {tickTty->pid},   {minute->pid}};
  if (headless) groups[2] = {headless->pid};
  if (drawn) groups[3] = {drawn->pid};
  // Over the whole window: the doors (with no terminal, and with the sysop's pty showing
  // the status line; both wake when its minutes change) and the floors; per round the 1 Hz
  // floor's CPU share.
  std::vector<double> tickPerWake, tickPct;
  IdleResult fl, tk, hd, dr, tt, mn;
  hd.ok = headless != nullptr;
  dr.ok = drawn != nullptr;
  for (int i = 0; i < rounds; ++i) {
    auto r = MeasureIdle(groups, round);
    fl = r[0];
    const IdleResult& t = r[1];
    tk.cpu += t.cpu;
    tk.seconds += t.seconds;
    tk.switches += t.switches;
    tk.hwmKb = t.hwmKb;
    if (t.switches > 0) tickPerWake.push_back(t.cpu / t.switches);
    tickPct.push_back(t.cpuPct);
    hd.ok = hd.ok && r[2].ok;
    hd.cpu += r[2].cpu;
    hd.seconds += r[2].seconds;
    hd.switches += r[2].switches;
    hd.pssKb = r[2].pssKb;
    hd.hwmKb = r[2].hwmKb;
    dr.ok = dr.ok && r[3].ok;
    dr.cpu += r[3].cpu;
    dr.seconds += r[3].seconds;
    dr.switches += r[3].switches;
    tt.cpu += r[4].cpu;
    tt.switches += r[4].switches;
    mn.cpu += r[5].cpu;
    mn.switches += r[5].switches;
  }
  const std::string tickCpu = Pct(Median(tickPct)) + " (1 Hz wake-up)";
  const std::string tickWake = Us(Median(tickPerWake)) + " (1 Hz wake-up)";
  const std::string rssRef = Fmt("%.2f MB", fl.hwmKb / 1024.0) + " (static C poll)";
  const std::string span = Fmt("%.0f s", tk.seconds);
  // The once-a-minute floor beside a door's CPU per wake-up, when it woke in the window.
  auto minuteRow = [&](const std::string& what, double perWake) {
    if (mn.switches > 0)
      AddRow({what + ", vs a wake-up a minute (" + span + ")", Us(perWake),
              Us(mn.cpu / mn.switches) + " (wakes once a minute)",
              Ratio(perWake, mn.cpu / mn.switches), "-", "-"});
  };
  // A door's wake-ups over the window, beside the 1 Hz floor's: at most one a started
  // minute.
  auto wakeupsRow = [&](const std::string& what, const IdleResult& door) {
    const double allowed = kHeadlessPerMinute * std::ceil(door.seconds / 60);
    AddRow({"wake-ups in " + span + ", 1 door, " + what,
            Fmt("%.0f", static_cast<double>(door.switches)),
            Fmt("%.0f", static_cast<double>(tk.switches)) + " (1 Hz wake-up)",
            Ratio(door.switches, tk.switches), Fmt("<= %.0f a minute", kHeadlessPerMinute),
            Met(door.switches <= allowed)});
  };
  if (hd.ok) {
    const double hdPct = hd.seconds > 0 ? hd.cpu / hd.seconds * 100 : 0;
    wakeupsRow("no terminal, nobody watching", hd);
    AddRow({"idle CPU, 1 door, no terminal (" + span + ")", Pct(hdPct),
            Pct(tk.cpu / tk.seconds * 100) + " (1 Hz wake-up)",
            Ratio(hdPct, tk.cpu / tk.seconds * 100), Fmt("<= %.3g%%", kIdlePctPerDoor),
            Met(hdPct <= kIdlePctPerDoor)});
    if (hd.switches > 0)
      AddRow({"CPU per wake-up, 1 door, no terminal (" + span + ")", Us(hd.cpu / hd.switches),
              Us(tk.cpu / tk.switches) + " (1 Hz wake-up)",
              Ratio(hd.cpu / hd.switches, tk.cpu / tk.switches), "-", "-"});
    if (hd.switches > 0) minuteRow("CPU per wake-up, 1 door, no terminal", hd.cpu / hd.switches);
    AddRow({"peak RSS, waiting door", Fmt("%.2f MB", hd.hwmKb / 1024.0), rssRef,
            Ratio(hd.hwmKb, fl.hwmKb), rssTarget, Met(hd.hwmKb / 1024.0 <= kRssMb)});
    AddRow({"PSS, waiting door (alone)", Fmt("%.2f MB", hd.pssKb / 1024.0),
            Fmt("%.2f MB", fl.pssKb / 1024.0) + " (static C poll)", Ratio(hd.pssKb, fl.pssKb), "-",
            "-"});
  } else {
    const std::string why = whyNoDoor;
    AddNa("wake-ups a minute, 1 door, no terminal, nobody watching", why, "-", "-");
    AddNa("peak RSS, waiting door", why, rssRef, rssTarget);
  }
  if (dr.ok && dr.switches > 0 && tk.switches > 0) {
    const double drPct = dr.seconds > 0 ? dr.cpu / dr.seconds * 100 : 0;
    const double drWake = dr.cpu / dr.switches, tkWake = tk.cpu / tk.switches;
    wakeupsRow("sysop's pty", dr);
    AddRow({"CPU per wake-up, 1 door, sysop's pty (" + span + ")", Us(drWake),
            Us(tkWake) + " (1 Hz wake-up)", Ratio(drWake, tkWake),
            Fmt("<= %.1fx floor", kWakeRatio), Met(drWake <= kWakeRatio * tkWake)});
    if (tt.switches > 0)
      AddRow({"CPU per wake-up, 1 door, sysop's pty, vs the same descriptors (" + span + ")",
              Us(drWake), Us(tt.cpu / tt.switches) + " (1 Hz, same descriptors)",
              Ratio(drWake, tt.cpu / tt.switches), "-", "-"});
    minuteRow("CPU per wake-up, 1 door, sysop's pty", drWake);
    AddRow({"idle CPU, 1 door, sysop's pty (" + span + ")", Pct(drPct), tickCpu,
            Ratio(drPct, Median(tickPct)), "-", "-"});
  } else if (hd.ok) {
    AddNa("CPU per wake-up, 1 door, sysop's pty", dr.ok ? "no wake-up in the window" : whyNoDoor,
          tickWake, "-");
  }
  // What the waiting door's wake-ups are: its system calls over a few seconds.
  if (!opt.quick && RunQuiet("strace -V >/dev/null 2>&1") == 0) {
    for (auto* p : {&headless, &drawn}) {
      if (!*p) continue;
      std::string out =
          Capture("timeout -s INT 5 strace -c -p " + std::to_string((*p)->pid) + " 2>&1");
      diagnostics += std::string("\n== system calls of a waiting door over 5 s (") +
                     (p == &headless ? "no terminal" : "sysop's pty") + "), strace -c\n" + out;
    }
  }
  for (auto* p : {&headless, &drawn, &floorProc, &tick, &tickTty, &minute})
    if (*p) Stop(**p);
}

void ManyDoorsFigure() {
  const int n = opt.quick ? 50 : 500;
  std::fprintf(stderr, "%d doors at once\n", n);
  // A minute: doors with nobody to show their status line to wake about once in it.
  const double window = opt.quick ? 1.5 : 59.5;
  const std::string label = std::to_string(n) + " doors";
  const std::string target = Fmt("<= %.1fx floor", kManyRatio);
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
          doorPids.empty()
              ? "not built: no \"Press A Key!\""
              : std::to_string(doorPids.size()) + " of " + std::to_string(n) + " waiting",
          "-", target);
  } else {
    SleepFor(0.5);
    auto r = MeasureIdle({doorPids, refPids}, window);
    const std::string span = " (" + Fmt("%.0f s", r[0].seconds) + ")";
    AddRow({"idle CPU, " + label + " total" + span, Pct(r[0].cpuPct),
            Pct(r[1].cpuPct) + " (1 Hz wake-ups)", Ratio(r[0].cpuPct, r[1].cpuPct), target,
            Met(r[0].cpuPct <= kManyRatio * r[1].cpuPct)});
    AddRow({"wake-ups a minute, " + label + " total" + span, Fmt("%.0f", r[0].wakeups * 60),
            Fmt("%.0f", r[1].wakeups * 60) + " (1 Hz wake-ups)", Ratio(r[0].wakeups, r[1].wakeups),
            "-", "-"});
    const double perDoor = static_cast<double>(r[0].pssKb) / n;
    const double perRef = static_cast<double>(r[1].pssKb) / n;
    AddRow({"PSS per waiting door, " + label, Fmt("%.0f KiB", perDoor),
            Fmt("%.0f KiB", perRef) + " (static C)", Ratio(perDoor, perRef),
            Fmt("<= %.0f KiB", kPssPerDoorKb), Met(perDoor <= kPssPerDoorKb)});
    AddRow({"PSS, " + label + " total", Fmt("%.1f MB", r[0].pssKb / 1024.0),
            Fmt("%.1f MB", r[1].pssKb / 1024.0) + " (static C)", Ratio(r[0].pssKb, r[1].pssKb), "-",
            "-"});
  }
  for (auto& d : doors) Stop(*d);
  for (auto& r : refs) Stop(*r);
}

}  // namespace bench
