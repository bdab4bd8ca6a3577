// The benchmark harness: runs the door as a board would (a scratch directory with its
// files, the caller on a socket, no controlling terminal or a pseudo-terminal as the
// sysop's), measures each figure beside its reference in the same run and prints the
// table. Every child process is killed on the way out, also on failure.
//
//   bench_harness --door BIN --ref BIN [--ansi-bench BIN] [--ansi-count BIN]
//                 --corpus DIR [--corpus DIR...] --work DIR [--quick] [--only GROUP,...]
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "harness.h"

namespace fs = std::filesystem;
using namespace bench;

namespace {

int PrintUsage() {
  std::fprintf(stderr,
               "usage: bench_harness --door BIN --ref BIN [--ansi-bench BIN] "
               "[--ansi-count BIN] --corpus DIR [--corpus DIR...] --work DIR [--quick]\n"
               "       [--only idle,many,keys,screen,ansi,start,console]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&](std::string& into) {
      if (i + 1 < argc) into = argv[++i];
    };
    if (a == "--quick")
      opt.quick = true;
    else if (a == "--door")
      val(opt.door);
    else if (a == "--ref")
      val(opt.ref);
    else if (a == "--ansi-bench")
      val(opt.ansiBench);
    else if (a == "--ansi-count")
      val(opt.ansiCount);
    else if (a == "--corpus")
      val(opt.corpus.emplace_back());
    else if (a == "--work")
      val(opt.work);
    else if (a == "--only")
      val(opt.only);
    else
      return PrintUsage();
  }
  if (opt.door.empty() || opt.ref.empty() || opt.work.empty()) return PrintUsage();
  opt.door = fs::absolute(opt.door).string();
  opt.ref = fs::absolute(opt.ref).string();
  if (!opt.ansiBench.empty()) opt.ansiBench = fs::absolute(opt.ansiBench).string();
  if (!opt.ansiCount.empty()) opt.ansiCount = fs::absolute(opt.ansiCount).string();
  fs::create_directories(opt.work);
  opt.work = fs::absolute(opt.work).string();
  {
    // The subjects' processors: BENCH_CPUS, or the last two the harness may use.
    cpu_set_t mine;
    CPU_ZERO(&mine);
    sched_getaffinity(0, sizeof mine, &mine);
    CPU_ZERO(&opt.cpus.set);
    std::vector<int> pick;
    if (const char* e = getenv("BENCH_CPUS")) {
      for (const char* q = e; *q;) {
        pick.push_back(atoi(q));
        while (*q && *q != ',') ++q;
        if (*q) ++q;
      }
    } else {
      for (int c = CPU_SETSIZE - 1; c >= 0 && pick.size() < 2; --c)
        if (CPU_ISSET(c, &mine)) pick.insert(pick.begin(), c);
    }
    for (int c : pick) {
      if (c < 0 || c >= CPU_SETSIZE) continue;
      CPU_SET(c, &opt.cpus.set);
      ++opt.cpus.count;
      opt.cpus.text += (opt.cpus.text.empty() ? "" : ",") + std::to_string(c);
    }
    std::printf("== subjects pinned to processors %s\n", opt.cpus.text.c_str());
  }

  // A thousand links and more for the many-doors figure.
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  // Every door here talks to its caller on standard input and output.
  unsetenv("DONORCHECK_PORTS");
  // The doors offer their consoles to watchers here, not in the user's own directory.
  unsetenv("DONORCHECK_CONSOLE");
  setenv("DONORCHECK_CONSOLE_DIR", (opt.work + "/console").c_str(), 1);
  signal(SIGPIPE, SIG_IGN);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGSEGV, SIGABRT}) signal(s, OnFatalSignal);
  std::atexit(KillAllChildren);
  execTimes = static_cast<double*>(mmap(nullptr, kExecSlots * sizeof(double),
                                        PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));

  const size_t size = opt.quick ? 2u << 20 : 32u << 20;
  std::string data = BuildScreenBytes(size);
  std::string screenFile = opt.work + "/screen.ans";
  {
    std::ofstream f(screenFile, std::ios::binary | std::ios::trunc);
    f << data;
  }

  if (opt.Runs("idle")) IdleFigures();
  if (opt.Runs("many")) ManyDoorsFigure();
  if (opt.Runs("keys")) KeyLatencyFigures();
  if (opt.Runs("screen")) ScreenFileFigures(screenFile, data);
  if (opt.Runs("ansi")) InProcessFigures(screenFile, data);
  if (opt.Runs("start")) StartFigures();
  if (opt.Runs("console")) ConsoleFigures();
  if (opt.Runs("console")) WatcherFloodFigures();
  KillAllChildren();

  std::printf("\n");
  PrintTable();
  std::printf("%s", diagnostics.c_str());
  if (opt.quick)
    std::printf(
        "\nquick pass, a smoke run for the timed figures: short windows and small files, their\n"
        "figures rough and not asserted (\"smoke\"); wake-up counts, memory, instruction\n"
        "counts and the caller's answer under a watcher's flood are asserted as in a full run\n");
  if (AnyMissed()) {
    std::printf("\ntargets missed: the rows marked NO\n");
    return 1;
  }
  return 0;
}
