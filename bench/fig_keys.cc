// Key latency: the answer to the key at "Press A Key!" (a fresh door for each key), and
// keys typed one at a time in chat, each timed until its echo reaches the caller.
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>

#include "harness.h"

namespace bench {

// Targets: the door's answer within 1.5 times the time of a static C program doing the
// same work (for the key at the prompt: reading the level file first), at p50 and p99.
constexpr double kKeyRatio = 1.5;

struct Latency {
  double p50 = 0, p99 = 0;
  bool ok = false;
};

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
    // Like with like: each key finds the program asleep in its wait, door and echo alike.
    SleepFor(0.002);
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

// The time from a key written to the link until the first byte that answers it. The
// program has been waiting `settle` seconds: a door is then asleep in its wait, as a
// caller finds it. Anything the program sent before the key is read away first.
std::optional<double> FirstAnswer(Proc& p, double settle) {
  SleepFor(settle);
  char buf[65536];
  while (recv(p.sock, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  const double t0 = Now();
  if (!WriteAll(p.sock, "x")) return std::nullopt;
  pollfd q{p.sock, POLLIN, 0};
  if (poll(&q, 1, 2000) <= 0) return std::nullopt;
  const double t1 = Now();
  if (recv(p.sock, buf, 1, MSG_DONTWAIT) <= 0) return std::nullopt;
  return t1 - t0;
}

// Key -> first byte of the answer at "Press A Key!" (a donor's board: the answer is
// the thanks screen), one fresh door per key, beside a static C echo program taking
// the same key the same way; the runs alternate so both see the same machine.
void PromptLatencyFigures() {
  const int runs = opt.quick ? 20 : 200;
  std::fprintf(stderr, "key latency at \"Press A Key!\" (%d runs)\n", runs);
  std::string dir = MakeBoard("prompt", 10, "5\r\n");
  std::vector<double> door, ref, refLevel;
  std::string why;
  for (int i = 0; i < runs && why.empty(); ++i) {
    // Settle times spread over a few values: the key meets the wait at various points.
    const double settle = 0.005 + 0.005 * (i % 4);
    if (auto r = Spawn({opt.ref, "echo"}, dir, Console::kNone)) {
      if (auto t = FirstAnswer(*r, settle)) ref.push_back(*t);
      Stop(*r);
    }
    // The floor of a door that reads its level file after the key, as this one must.
    if (auto r = Spawn({opt.ref, "level"}, dir, Console::kNone)) {
      if (auto t = FirstAnswer(*r, settle)) refLevel.push_back(*t);
      Stop(*r);
    }
    auto d = WaitingDoor(dir, Console::kNone, 10);
    if (!d) {
      why = whyNoDoor;
      break;
    }
    if (auto t = FirstAnswer(*d, settle))
      door.push_back(*t);
    else
      why = "no answer to the key";
    Stop(*d);
  }
  // The same work: the door must read its level file after the key, as `level` does; the
  // bare echo is shown beside it.
  const std::string n = " (" + std::to_string(runs) + " doors)";
  for (double q : {0.5, 0.99}) {
    const bool p99 = q > 0.5;
    const std::string fig =
        std::string("key -> answer at \"Press A Key!\", ") + (p99 ? "p99" : "p50") + n;
    const std::string target = Fmt("<= %.1fx echo", kKeyRatio);
    const std::string refText =
        refLevel.empty() ? "n/a"
                         : Us(Percentile(refLevel, q)) + " (static C echo reading LEVEL.CFG; " +
                               (ref.empty() ? "n/a" : Us(Percentile(ref, q))) + " without)";
    if (!why.empty() || door.empty()) {
      AddNa(fig, why.empty() ? "no answer" : why, refText, target);
      continue;
    }
    const double a = Percentile(door, q), b = Percentile(refLevel, q);
    AddRow({fig, Us(a), refText, Ratio(a, b), target,
            refLevel.empty() ? "-" : Timed(a <= kKeyRatio * b)});
  }
}

void KeyLatencyFigures() {
  PromptLatencyFigures();
  std::fprintf(stderr, "key latency in chat\n");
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
    if (WriteAll(d->master,
                 "\x1b"
                 "c") &&
        ReadUntil(d->sock, plain, "now in CHAT", 5)) {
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
    std::string refText = ref.ok ? Us(b) + " (static C echo)" : "n/a";
    const std::string target = Fmt("<= %.1fx echo", kKeyRatio);
    if (!v.ok) {
      AddNa(fig, why, refText, target);
      return;
    }
    AddRow({fig, Us(a), refText, Ratio(a, b), target, ref.ok ? Timed(a <= kKeyRatio * b) : "-"});
  };
  add("key latency, caller, p50" + n, caller, refCaller, false);
  add("key latency, caller, p99" + n, caller, refCaller, true);
  add("key latency, local keyboard, p50" + n, local, refLocal, false);
  add("key latency, local keyboard, p99" + n, local, refLocal, true);
}

}  // namespace bench
