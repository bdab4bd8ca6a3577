// Figures of a door whose attached watcher floods it with keys: the door's CPU share
// over the flood, and what the caller gets meanwhile (the answer to a key, its bytes),
// beside a static C program that reads the same frames at the same pace and writes the
// same bytes to the caller's link, under the same flood in the same window.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "harness.h"

namespace bench {
namespace {

// A watcher's keys cost the door what a typist's do: the same reads and frames as the
// floor's, each through the door's wait core, pacing timer and key queue.
constexpr double kFloodCpuRatio = 2.0;
constexpr double kAnswerRatio = 1.5;  // the first byte of the caller's answer

// Key frames that the door takes and ignores (a lone NUL of a PC's keyboard), as many
// as the watcher's socket takes, from a thread of its own until `stop`.
class Flooder {
 public:
  explicit Flooder(int fd) : fd_(fd) {
    for (int i = 0; i < 800; ++i) chunk_ += std::string("K\x02\x00\x00\x00", 5);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLOUT, 0};
        if (poll(&p, 1, 20) > 0 &&
            send(fd_, chunk_.data(), chunk_.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0)
          sent_ += 1;
      }
    });
  }
  ~Flooder() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  long long sends() const { return sent_; }

 private:
  int fd_;
  std::string chunk_;
  std::atomic<bool> stop_{false};
  std::atomic<long long> sent_{0};
  std::thread thread_;
};

// Everything the program had sent is read away, then the caller's key; the time to the
// answer's first byte, and the bytes up to and with the appeal in `raw`. False when no
// appeal came.
bool Answer(Proc& p, double& firstByte, std::string& raw) {
  char buf[65536];
  while (recv(p.sock, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  const double t0 = Now();
  if (!WriteAll(p.sock, " ")) return false;
  pollfd q{p.sock, POLLIN, 0};
  if (poll(&q, 1, 10000) <= 0) return false;
  firstByte = Now() - t0;
  Plain plain;
  raw.clear();
  if (!ReadUntil(p.sock, plain, kAppeal, 10, nullptr, &raw)) return false;
  // What came after the appeal in the same read is not compared: the bytes are cut where
  // the caller's screen has shown its last letter (each letter has a colour of its own).
  Plain upTo;
  for (size_t i = 0; i < raw.size(); ++i) {
    upTo.Feed(&raw[i], 1);
    if (upTo.text.ends_with(kAppeal)) {
      raw.resize(i + 1);
      break;
    }
  }
  return true;
}

// A door with its console offered in a directory of its own, waiting at "Press A Key!".
std::unique_ptr<Proc> WatchedDoor(const std::string& dir, const std::string& consoleDir) {
  const char* was = std::getenv("DONORCHECK_CONSOLE_DIR");
  const std::string saved = was ? was : "";
  setenv("DONORCHECK_CONSOLE_DIR", consoleDir.c_str(), 1);
  auto p = WaitingDoor(dir, Console::kNone, 10);
  if (was)
    setenv("DONORCHECK_CONSOLE_DIR", saved.c_str(), 1);
  else
    unsetenv("DONORCHECK_CONSOLE_DIR");
  return p;
}

// What the caller reads of it: the appeal's colours are drawn at random, its text is not.
std::string Text(const std::string& raw) {
  Plain plain;
  plain.Feed(raw.data(), raw.size());
  return plain.text;
}

struct Round {
  double doorCpu = 0, refCpu = 0, span = 0;
  double doorFirst = 0, calmFirst = 0, refFirst = 0;
  std::string doorBytes, calmBytes, refBytes;
  long long doorWakes = 0, refWakes = 0;
  bool doorAnswered = true;  // a flooded door that never answers its caller fails the row
};

// A door and the floor flooded by their watchers, beside a door whose watcher only
// reads, in one window; each caller's key in the middle of it.
std::string FloodRound(int i, const std::string& dir, const std::string& answerFile, double window,
                       Round& out) {
  const std::string k = std::to_string(i);
  const std::string floodDir = opt.work + "/flood-" + k, calmDir = opt.work + "/flood-calm-" + k;
  const std::string refSock = opt.work + "/flood-ref-" + k + ".sock";
  auto d = WatchedDoor(dir, floodDir);
  if (!d) return whyNoDoor;
  auto c = WatchedDoor(dir, calmDir);
  if (!c) return whyNoDoor;
  auto r = Spawn({opt.ref, "flood", refSock, answerFile}, dir, Console::kNone);
  if (!r) return "could not start the floor";
  SleepFor(0.1);  // the floor's socket bound
  const int dw = AttachWatcher(floodDir + "/node1.sock");
  const int cw = AttachWatcher(calmDir + "/node1.sock");
  const int rw = AttachWatcher(refSock);
  if (dw < 0 || cw < 0 || rw < 0) {
    for (int fd : {dw, cw, rw})
      if (fd >= 0) close(fd);
    return "could not attach a watcher";
  }
  std::string why;
  {
    Flooder fd(dw), fr(rw);
    SleepFor(0.5);  // both sockets full, both readers at their pace
    const Usage d0 = ReadUsage(d->pid), r0 = ReadUsage(r->pid);
    const double t0 = Now();
    SleepFor(window / 3);
    // The keys in turn, the first one changing from round to round.
    struct Key {
      Proc* p;
      double* first;
      std::string* bytes;
    };
    std::vector<Key> keys = {{d.get(), &out.doorFirst, &out.doorBytes},
                             {c.get(), &out.calmFirst, &out.calmBytes},
                             {r.get(), &out.refFirst, &out.refBytes}};
    std::rotate(keys.begin(), keys.begin() + i % 3, keys.end());
    for (Key& key : keys) {
      // Each key finds the machine as the first does, its programs asleep in their waits.
      SleepFor(0.02);
      if (why.empty() && !Answer(*key.p, *key.first, *key.bytes)) {
        if (key.p == d.get())
          out.doorAnswered = false;
        else
          why = "no appeal after the key";
      }
    }
    SleepFor(std::max(0.0, t0 + window - Now()));
    const Usage d1 = ReadUsage(d->pid), r1 = ReadUsage(r->pid);
    out.span = Now() - t0;
    out.doorCpu = d1.cpu - d0.cpu;
    out.refCpu = r1.cpu - r0.cpu;
    out.doorWakes = d1.switches - d0.switches;
    out.refWakes = r1.switches - r0.switches;
    if (why.empty() && (!d0.ok || !d1.ok || !r0.ok || !r1.ok)) why = "no usage in /proc";
    if (why.empty() && (fd.sends() == 0 || fr.sends() == 0)) why = "the flood never got through";
    // Where a wake-up's time goes, door and floor, after the window (strace slows them).
    if (why.empty() && i == 0 && !opt.quick && RunQuiet("strace -V >/dev/null 2>&1") == 0)
      for (auto [what, pid] : {std::pair{"door", d->pid}, std::pair{"floor", r->pid}})
        diagnostics += std::string("\n== system calls of the ") + what +
                       " under its watcher's key flood over 2 s, strace -c\n" +
                       Capture("timeout -s INT 2 strace -c -p " + std::to_string(pid) + " 2>&1");
  }
  close(cw);
  Stop(*d);
  Stop(*c);
  Stop(*r);
  return why;
}

}  // namespace

void WatcherFloodFigures() {
  const int rounds = opt.quick ? 1 : 7;
  const double window = opt.quick ? 2 : 3;
  std::fprintf(stderr, "a watcher's key flood (%d rounds of %.0f s)\n", rounds, window);
  const std::string fig = "CPU share, 1 door, its watcher flooding keys";
  const std::string cpuTarget = Fmt("<= %.1fx floor", kFloodCpuRatio);
  const std::string dir = MakeBoard("flood", 10, "100\r\n");
  // The door's answer, for the floor to write: taken from a door whose watcher only reads.
  std::string answer;
  {
    auto d = WatchedDoor(dir, opt.work + "/flood-answer.d");
    const int w = d ? AttachWatcher(opt.work + "/flood-answer.d/node1.sock") : -1;
    double first = 0;
    const bool ok = w >= 0 && Answer(*d, first, answer);
    if (w >= 0) close(w);
    if (d) Stop(*d);
    if (!ok) {
      AddNa(fig, d ? "no appeal after the key, watcher attached" : whyNoDoor, "-", cpuTarget);
      return;
    }
  }
  const std::string answerFile = opt.work + "/flood-answer";
  std::ofstream(answerFile, std::ios::binary) << answer;

  std::vector<Round> done(static_cast<size_t>(rounds));
  for (int i = 0; i < rounds; ++i)
    if (std::string why = FloodRound(i, dir, answerFile, window, done[static_cast<size_t>(i)]);
        !why.empty()) {
      AddNa(fig, why, "-", cpuTarget);
      return;
    }

  double doorCpu = 0, refCpu = 0, span = 0;
  long long doorWakes = 0, refWakes = 0;
  std::vector<double> doorFirst, calmFirst, refFirst;
  bool same = true;
  int unanswered = 0;
  for (const Round& r : done) {
    doorCpu += r.doorCpu;
    refCpu += r.refCpu;
    doorWakes += r.doorWakes;
    refWakes += r.refWakes;
    span += r.span;
    if (!r.doorAnswered) {
      ++unanswered;
      continue;
    }
    doorFirst.push_back(r.doorFirst);
    calmFirst.push_back(r.calmFirst);
    refFirst.push_back(r.refFirst);
    same = same && Text(r.doorBytes) == Text(r.calmBytes) &&
           r.doorBytes.size() == r.calmBytes.size() && r.refBytes == answer;
  }
  const std::string over = Fmt(" (%.0f x ", rounds) + Fmt("%.0f s)", span / rounds);
  const double a = 100 * doorCpu / span, b = 100 * refCpu / span;
  AddRow({fig + over, Pct(a) + Fmt(", %.0f wake-ups", static_cast<double>(doorWakes)),
          Pct(b) + Fmt(" (static C, same frames at the same pace, %.0f wake-ups)",
                       static_cast<double>(refWakes)),
          Ratio(a, b), cpuTarget, Timed(a <= kFloodCpuRatio * b)});
  // What the caller gets does not depend on the flood (its text and its length; the
  // appeal's colours are drawn at random): asserted in every pass.
  const std::string bytesFig = "caller's answer under the flood, bytes" + over;
  const std::string calmText = Fmt("%.0f (the door beside it, its watcher only reading)",
                                   static_cast<double>(done.front().calmBytes.size()));
  if (unanswered > 0) {
    AddRow({bytesFig, Fmt("no answer in %.0f of ", unanswered) + Fmt("%.0f rounds", rounds),
            calmText, "-", "the same text and length", Met(false)});
  } else {
    AddRow({bytesFig, Fmt("%.0f", static_cast<double>(done.front().doorBytes.size())), calmText,
            "-", "the same text and length", Met(same)});
  }
  if (doorFirst.empty()) {
    AddNa("caller's key -> answer under the flood, p50" + over, "no answer under the flood", "-",
          Fmt("<= %.1fx no flood", kAnswerRatio));
    return;
  }
  // And it comes as soon: against the same door without the flood, the floor beside it.
  const double p = Percentile(doorFirst, 0.5), q = Percentile(calmFirst, 0.5);
  AddRow({"caller's key -> answer under the flood, p50" + over, Us(p),
          Us(q) + " (the door beside it, no flood; static C under the flood " +
              Us(Percentile(refFirst, 0.5)) + ")",
          Ratio(p, q), Fmt("<= %.1fx no flood", kAnswerRatio), Timed(p <= kAnswerRatio * q)});
}

}  // namespace bench
