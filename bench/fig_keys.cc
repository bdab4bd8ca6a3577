// Key latency: keys typed one at a time, each timed until its echo reaches the caller.
#include <cstdio>

#include "harness.h"

namespace bench {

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

}  // namespace bench
