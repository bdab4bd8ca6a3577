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
  if (poll(&q, 1, 3000) <= 0) return false;
  firstByte = Now() - t0;
  Plain plain;
  raw.clear();
  if (!ReadUntil(p.sock, plain, kAppeal, 3, nullptr, &raw)) return false;
  // What came after the appeal in the same read is not compared: up to it, the same.
  const size_t at = raw.find(kAppeal);
  if (at != std::string::npos) raw.resize(at + kAppeal.size());
  return true;
}

// A door with its console offered in a directory of its own, waiting at "Press A Key!".
std::unique_ptr<Proc> WatchedDoor(const std::string& dir, const std::string& consoleDir) {
  setenv("DONORCHECK_CONSOLE_DIR", consoleDir.c_str(), 1);
  auto p = WaitingDoor(dir, Console::kNone, 10);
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
  double doorCpu = 0, refCpu = 0, span = 0, doorFirst = 0, refFirst = 0;
  std::string doorBytes, refBytes;
  long long doorSends = 0, refSends = 0, doorWakes = 0, refWakes = 0;
};

}  // namespace

void WatcherFloodFigures() {
  const int rounds = opt.quick ? 1 : 5;
  const double window = opt.quick ? 2 : 4;
  std::fprintf(stderr, "a watcher's key flood (%d rounds of %.0f s)\n", rounds, window);
  const std::string fig = "CPU share, 1 door, its watcher flooding keys";
  const std::string cpuTarget = Fmt("<= %.1fx floor", kFloodCpuRatio);
  const std::string dir = MakeBoard("flood", 10, "100\r\n");
  // What the caller gets without a flood: the answer the floor is given to write.
  std::string calm;
  {
    auto d = WatchedDoor(dir, opt.work + "/flood-calm");
    const int w = d ? AttachWatcher(opt.work + "/flood-calm/node1.sock") : -1;
    double first = 0;
    const bool ok = w >= 0 && Answer(*d, first, calm);
    if (w >= 0) close(w);
    if (d) Stop(*d);
    if (!ok) {
      AddNa(fig, d ? "no appeal after the key, watcher attached" : whyNoDoor, "-", cpuTarget);
      return;
    }
  }
  const std::string answerFile = opt.work + "/flood-answer";
  std::ofstream(answerFile, std::ios::binary) << calm;

  std::vector<Round> done;
  std::string why;
  for (int i = 0; i < rounds && why.empty(); ++i) {
    const std::string consoleDir = opt.work + "/flood-" + std::to_string(i);
    const std::string refSock = opt.work + "/flood-ref-" + std::to_string(i) + ".sock";
    auto d = WatchedDoor(dir, consoleDir);
    auto r = Spawn({opt.ref, "flood", refSock, answerFile}, dir, Console::kNone);
    SleepFor(0.1);  // the floor's socket bound
    const int dw = d ? AttachWatcher(consoleDir + "/node1.sock") : -1;
    const int rw = r ? AttachWatcher(refSock) : -1;
    if (dw < 0 || rw < 0) {
      why = !d ? whyNoDoor : !r ? "could not start the floor" : "could not attach a watcher";
      if (dw >= 0) close(dw);
      if (rw >= 0) close(rw);
    } else {
      Round out;
      {
        Flooder fd(dw), fr(rw);
        SleepFor(0.5);  // both sockets full, both readers at their pace
        const Usage d0 = ReadUsage(d->pid), r0 = ReadUsage(r->pid);
        const double t0 = Now();
        SleepFor(window / 3);
        // The caller's key in the middle of the flood, to each in turn.
        const bool ok =
            Answer(*d, out.doorFirst, out.doorBytes) && Answer(*r, out.refFirst, out.refBytes);
        SleepFor(std::max(0.0, t0 + window - Now()));
        const Usage d1 = ReadUsage(d->pid), r1 = ReadUsage(r->pid);
        out.span = Now() - t0;
        out.doorCpu = d1.cpu - d0.cpu;
        out.refCpu = r1.cpu - r0.cpu;
        out.doorWakes = d1.switches - d0.switches;
        out.refWakes = r1.switches - r0.switches;
        out.doorSends = fd.sends();
        out.refSends = fr.sends();
        if (!ok)
          why = "no appeal after the key under the flood";
        else if (!d0.ok || !d1.ok || !r0.ok || !r1.ok)
          why = "no usage in /proc";
        else if (out.doorSends == 0 || out.refSends == 0)
          why = "the flood never got through";
      }
      if (why.empty()) done.push_back(out);
    }
    if (d) Stop(*d);
    if (r) Stop(*r);
  }
  if (!why.empty() || done.empty()) {
    AddNa(fig, why.empty() ? "no round" : why, "-", cpuTarget);
    return;
  }

  double doorCpu = 0, refCpu = 0, span = 0;
  long long doorWakes = 0, refWakes = 0;
  std::vector<double> doorFirst, refFirst;
  bool same = true;
  for (const Round& r : done) {
    doorCpu += r.doorCpu;
    doorWakes += r.doorWakes;
    refWakes += r.refWakes;
    refCpu += r.refCpu;
    span += r.span;
    doorFirst.push_back(r.doorFirst);
    refFirst.push_back(r.refFirst);
    same = same && Text(r.doorBytes) == Text(calm) && r.doorBytes.size() == calm.size() &&
           r.refBytes == calm;
    if (getenv("FLOOD_DEBUG")) {
      std::ofstream(opt.work + "/dbg-door", std::ios::binary) << r.doorBytes;
      std::ofstream(opt.work + "/dbg-ref", std::ios::binary) << r.refBytes;
    }
  }
  const std::string over = Fmt(" (%d x ", static_cast<int>(done.size())) +
                           Fmt("%.0f s)", span / static_cast<double>(done.size()));
  const double a = 100 * doorCpu / span, b = 100 * refCpu / span;
  AddRow({fig + over, Pct(a) + Fmt(", %.0f wake-ups", static_cast<double>(doorWakes)),
          Pct(b) + Fmt(" (static C, same frames at the same pace, %.0f wake-ups)",
                       static_cast<double>(refWakes)),
          Ratio(a, b), cpuTarget, Timed(a <= kFloodCpuRatio * b)});
  // What the caller gets does not depend on the flood: asserted in every pass.
  AddRow({"caller's answer under the flood, bytes" + over,
          Fmt("%.0f", static_cast<double>(done.front().doorBytes.size())),
          Fmt("%.0f (the door without a flood)", static_cast<double>(calm.size())), "-",
          "the same bytes", Met(same)});
  const double p = Percentile(doorFirst, 0.5), q = Percentile(refFirst, 0.5);
  AddRow({"caller's key -> answer under the flood, p50" + over, Us(p),
          Us(q) + " (static C, same flood, reading LEVEL.CFG)", Ratio(p, q),
          Fmt("<= %.1fx floor", kAnswerRatio), Timed(p <= kAnswerRatio * q)});
}

}  // namespace bench
