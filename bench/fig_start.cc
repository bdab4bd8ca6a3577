// Start-up: exec to the first byte on the link, and a whole run that ends at once.
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdio>
#include <tuple>

#include "harness.h"

namespace bench {

constexpr double kStartRatio = 1.2;  // the door's start against the same file work in C

struct StartResult {
  double firstByte = 0, wholeRun = 0;
  bool ok = false;
  std::string why;
};

// One run of each measure: exec to the first byte, and the whole run of a door that
// ends at once. False (with `why`) when the program did not behave as a door must.
bool MeasureStartOnce(const std::vector<std::string>& argv, const std::string& waitDir,
                      const std::string& endDir, StartResult& out, std::vector<double>& first,
                      std::vector<double>& whole) {
  // Exec to the first byte on the link.
  auto p = Spawn(argv, waitDir, Console::kNone, "", 0);
  if (!p) return false;
  pollfd q{p->sock, POLLIN, 0};
  int n = poll(&q, 1, 5000);
  double t1 = Now();
  char byte;
  // A hang-up wakes the poll too: only a byte counts.
  n = n > 0 ? static_cast<int>(recv(p->sock, &byte, 1, MSG_DONTWAIT)) : 0;
  Stop(*p);
  if (n <= 0) {
    out.why = "no byte on the link";
    return false;
  }
  first.push_back(t1 - execTimes[0]);
  // The whole run of a door that ends at once: the key is already waiting; the caller's
  // side answers what the door asks of its terminal.
  p = Spawn(argv, endDir, Console::kNone, "x", 1);
  if (!p) return false;
  Plain plain;
  bool ended = ReadUntilExit(*p, plain, 10);
  double t2 = Now();
  int st = p->status;
  // It must have shown the banner and waited, not given up early.
  bool banner = plain.text.find(kPressAKey) != std::string::npos;
  Stop(*p);
  if (ended && !banner) {
    out.why = "ended without \"Press A Key!\"";
    return false;
  }
  if (!ended || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    out.why = ended ? "ended with status " +
                          std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st))
                    : "did not end";
    return false;
  }
  whole.push_back(t2 - execTimes[1]);
  return true;
}

// The door's first write, up to its prompt, for the references to write the same.
std::string DoorBanner(const std::string& dir) {
  auto p = Spawn({opt.door}, dir, Console::kNone);
  if (!p) return "";
  Plain plain;
  std::string raw;
  const bool ok = ReadUntil(p->sock, plain, kPressAKey, 10, nullptr, &raw);
  Stop(*p);
  // An argument holds no NUL; the banner has none.
  return ok && raw.find('\0') == std::string::npos ? raw : "";
}

void StartFigures() {
  const int runs = opt.quick ? 10 : 200;
  std::fprintf(stderr, "start-up (%d runs each)\n", runs);
  std::string waitDir = MakeBoard("start-wait", 10, "100\r\n");
  std::string endDir = MakeBoard("start-end", 10, "");
  const std::string target = Fmt("<= %.1fx same files", kStartRatio);
  const std::string n = " (p50 of " + std::to_string(runs) + ")";
  const std::string banner = DoorBanner(waitDir);
  if (banner.empty()) {
    AddNa("start-up, exec to first byte" + n, "not built: no \"Press A Key!\"", "-", target);
    return;
  }
  // The three take turns, so that all see the same machine: the door, a static C program
  // doing the same file work before the same first line, and one that only writes it.
  struct Subject {
    std::vector<std::string> argv;
    StartResult r;
    std::vector<double> first, whole;
    bool ok = true;
  } subjects[3] = {{{opt.door}, {}, {}, {}},
                   {{opt.ref, "start", banner}, {}, {}, {}},
                   {{opt.ref, "line", banner}, {}, {}, {}}};
  for (int i = 0; i < runs; ++i)
    for (Subject& s : subjects)
      if (s.ok) s.ok = MeasureStartOnce(s.argv, waitDir, endDir, s.r, s.first, s.whole);
  for (Subject& s : subjects) {
    s.r.ok = s.ok;
    if (!s.ok) continue;
    s.r.firstByte = Percentile(s.first, 0.5);
    s.r.wholeRun = Percentile(s.whole, 0.5);
  }
  const StartResult &door = subjects[0].r, &same = subjects[1].r, &line = subjects[2].r;
  auto add = [&](const std::string& fig, double StartResult::*field) {
    if (!door.ok) return AddNa(fig + n, "not built: " + door.why, "-", target);
    if (!same.ok) return AddNa(fig + n, "the reference failed: " + same.why, "-", target);
    const std::string ref = Ms(same.*field) + " (static C, same files; " +
                            (line.ok ? Ms(line.*field) : std::string("n/a")) +
                            " writing the line alone)";
    AddRow({fig + n, Ms(door.*field), ref, Ratio(door.*field, same.*field), target,
            Timed(door.*field <= kStartRatio * same.*field)});
  };
  add("start-up, exec to first byte", &StartResult::firstByte);
  add("start-up, whole run, empty level file", &StartResult::wholeRun);
}

}  // namespace bench
