// Start-up: exec to the first byte on the link, and a whole run that ends at once.
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <tuple>

#include "harness.h"

namespace bench {

struct StartResult {
  double firstByte = 0, wholeRun = 0;
  bool ok = false;
  std::string why;
};

// The caller's terminal answers the door's question about its character set as soon as
// it comes, as a BBS terminal does (column 3: the PC's bytes); what came with it is kept
// for the look for the banner.
bool AnswerTheProbe(int fd, Plain& plain) {
  std::string raw;
  const double end = Now() + 5;
  while (raw.find("\x1b[6n") == std::string::npos) {
    if (Now() >= end) return false;
    pollfd q{fd, POLLIN, 0};
    if (poll(&q, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) return false;
    raw.append(buf, static_cast<size_t>(r));
  }
  plain.Feed(raw.data(), raw.size());
  return WriteAll(fd, "\x1b[1;3R");
}

// One run of each measure: exec to the first byte, and the whole run of a door that
// ends at once (with the round trip of the door's question, `asks`). False (with `why`)
// when the program did not behave as a door must.
bool MeasureStartOnce(const std::vector<std::string>& argv, const std::string& waitDir,
                      const std::string& endDir, bool asks, StartResult& out,
                      std::vector<double>& first, std::vector<double>& whole) {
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
  // The whole run of a door that ends at once: the key is already waiting.
  p = Spawn(argv, endDir, Console::kNone, "x", 1);
  if (!p) return false;
  Plain plain;
  if (asks && !AnswerTheProbe(p->sock, plain)) {
    Stop(*p);
    out.why = "no question about the character set";
    return false;
  }
  bool ended = WaitExit(*p, 10);
  double t2 = Now();
  int st = p->status;
  // It must have shown the banner and waited, not given up early.
  bool banner = ended && ReadUntil(p->sock, plain, kPressAKey, 1);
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

void StartFigures() {
  const int runs = opt.quick ? 10 : 200;
  std::fprintf(stderr, "start-up (%d runs each)\n", runs);
  std::string waitDir = MakeBoard("start-wait", 10, "100\r\n");
  std::string endDir = MakeBoard("start-end", 10, "");
  // The reference's runs and the door's take turns, so that both see the same machine.
  StartResult ref, door;
  std::vector<double> refFirst, refWhole, doorFirst, doorWhole;
  bool refOk = true, doorOk = true;
  for (int i = 0; i < runs && (refOk || doorOk); ++i) {
    if (refOk)
      refOk = MeasureStartOnce({opt.ref, "start"}, waitDir, endDir, false, ref, refFirst, refWhole);
    if (doorOk)
      doorOk = MeasureStartOnce({opt.door}, waitDir, endDir, true, door, doorFirst, doorWhole);
  }
  for (auto [r, ok, f, w] : {std::tuple{&ref, refOk, &refFirst, &refWhole},
                             std::tuple{&door, doorOk, &doorFirst, &doorWhole}}) {
    r->ok = ok;
    if (!ok) continue;
    r->firstByte = Percentile(*f, 0.5);
    r->wholeRun = Percentile(*w, 0.5);
  }
  const std::string n = " (p50 of " + std::to_string(runs) + ")";
  std::string r1 = ref.ok ? Ms(ref.firstByte) + " (static C)" : "n/a";
  std::string r2 = ref.ok ? Ms(ref.wholeRun) + " (static C)" : "n/a";
  if (!door.ok) {
    AddNa("start-up, exec to first byte" + n, "not built: " + door.why, r1, "<= 1.2x static C");
    AddNa("start-up, whole run, empty level file" + n, "not built: " + door.why, r2,
          "<= 1.2x static C");
    return;
  }
  AddRow({"start-up, exec to first byte" + n, Ms(door.firstByte), r1,
          Ratio(door.firstByte, ref.firstByte), "<= 1.2x static C",
          Met(door.firstByte <= 1.2 * ref.firstByte)});
  AddRow({"start-up, whole run, empty level file" + n, Ms(door.wholeRun), r2,
          Ratio(door.wholeRun, ref.wholeRun), "<= 1.2x static C",
          Met(door.wholeRun <= 1.2 * ref.wholeRun)});
}

}  // namespace bench
