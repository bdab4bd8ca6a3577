// The interpreter in process (Google Benchmark) and instruction counts (callgrind), of
// the interpreter alone and of the real door's whole display path.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

#include "harness.h"

namespace bench {

// Google Benchmark's CSV: name,iterations,real_time,cpu_time,time_unit,bytes_per_second,...
std::optional<double> CsvBytesPerSecond(const std::string& csv, const std::string& name) {
  std::istringstream in(csv);
  std::string line;
  while (std::getline(in, line)) {
    // The line must start with the name, either in quotes or bare with a comma right after it, so
    // a benchmark whose name merely begins with this one is not taken for it.
    if (line.rfind("\"" + name + "\"", 0) != 0 && line.rfind(name + ",", 0) != 0) continue;
    std::vector<std::string> f;
    // The split is at every comma, quotes or not, which works because the field wanted comes early
    // and the names asked for hold no comma. Index 5 is bytes_per_second; a row too short or with
    // that cell empty is passed over.
    std::stringstream ls(line);
    std::string cell;
    while (std::getline(ls, cell, ',')) f.push_back(cell);
    if (f.size() > 5 && !f[5].empty()) return std::atof(f[5].c_str());
  }
  return std::nullopt;
}

// Instructions counted inside one function (callgrind's summary with --toggle-collect).
std::optional<double> CallgrindInstructions(const std::string& which, const std::string& file,
                                            const std::string& out) {
  // Collection is switched on only inside the named function. FeedDoor and FeedVterm are extern
  // "C" and noinline, so callgrind finds them under these plain names; inlined or mangled, they
  // would not match. The program's own output is dropped, as the result is read from the file
  // `out`.
  std::string cmd = "valgrind --tool=callgrind --callgrind-out-file=" + Quote(out) +
                    " --toggle-collect=" + (which == "door" ? "FeedDoor" : "FeedVterm") + " " +
                    Quote(opt.ansiCount) + " " + which + " " + Quote(file) + " >/dev/null 2>&1";
  if (RunQuiet(cmd) != 0) return std::nullopt;
  std::string s = Slurp(out);
  // The leading newline ties each key to the start of a line. "summary:" is preferred and
  // "totals:" is the fallback; atof skips the blanks and reads the first number after the key.
  for (const char* key : {"\nsummary:", "\ntotals:"}) {
    size_t p = s.find(key);
    if (p != std::string::npos) return std::atof(s.c_str() + p + std::strlen(key));
  }
  return std::nullopt;
}

// The whole path a screen file takes in the real door (file, link, interpreter): the
// door runs under callgrind with the key already waiting, and its counts are dumped
// once the appeal after the file has arrived; a run with a one-line file is taken off,
// so that start-up and the banner cancel out whatever the compiler inlined.
std::optional<double> DoorInstructionsAtAppeal(const std::string& name,
                                               const std::string& screenFile, std::string& why) {
  std::string dir = MakeBoard(name, 10, "100\r\n", screenFile);
  std::string out = opt.work + "/" + name + ".out";
  // Files of an earlier run must go first: the loop below would take an old ".1" for this run's
  // dump.
  for (const char* suffix : {"", ".1"}) std::remove((out + suffix).c_str());
  // p->pid has to be the valgrind process itself, since callgrind_control and the pipe names below
  // go by that number.
  auto p =
      Spawn({FindInPath("valgrind"), "--tool=callgrind", "--callgrind-out-file=" + out, opt.door},
            dir, Console::kNone, "x");
  if (!p) {
    why = "could not start valgrind";
    return std::nullopt;
  }
  Plain plain;
  bool shown = ReadUntil(p->sock, plain, kAppeal, opt.quick ? 60 : 300);
  std::optional<double> count;
  if (shown &&
      RunQuiet("callgrind_control -d " + std::to_string(p->pid) + " >/dev/null 2>&1") == 0) {
    // The dump is written by the other process, so the file may be absent or half written at
    // first. A count is taken only once both the summary and the totals lines are there. 200 tries
    // of 0.05 s give it about 10 seconds; the 9 below is the length of "\nsummary:".
    for (int i = 0; i < 200 && !count; ++i) {
      std::string s = Slurp(out + ".1");
      size_t at = s.find("\nsummary:");
      if (at != std::string::npos && s.find("\ntotals:") != std::string::npos)
        count = std::atof(s.c_str() + at + 9);
      else
        SleepFor(0.05);
    }
  }
  // The dashes on both sides keep pid 123 from matching a pipe of pid 1234.
  const std::string pidTag = "-" + std::to_string(p->pid) + "-";
  Stop(*p);
  // A killed valgrind leaves its debugger pipes behind.
  const char* tmp = std::getenv("TMPDIR");
  std::error_code ec;
  // An unset or empty TMPDIR means /tmp. If the directory cannot be opened, ec takes the error and
  // the loop has nothing to visit.
  for (const auto& e : fs::directory_iterator(tmp && *tmp ? tmp : "/tmp", ec)) {
    std::string entry = e.path().filename().string();
    if (entry.rfind("vgdb-pipe-", 0) == 0 && entry.find(pidTag) != std::string::npos)
      fs::remove(e.path(), ec);
  }
  if (!count) why = shown ? "no callgrind dump" : "no appeal under valgrind";
  return count;
}

// The instruction counts, taken once for both groups that use them.
const Instructions& InstructionCounts(const std::string& data) {
  static Instructions c;
  static bool taken = false;
  if (taken) return c;
  taken = true;
  const bool have = !opt.ansiCount.empty() && access(opt.ansiCount.c_str(), X_OK) == 0;
  if (!have || RunQuiet(Quote(opt.ansiCount) + " --probe >/dev/null 2>&1") != 0) {
    c.whyNot = have ? "bench_ansi_count not built" : "no bench_ansi_count (libvterm missing)";
    return c;
  }
  if (RunQuiet("valgrind --version >/dev/null 2>&1") != 0) {
    c.whyNot = "valgrind not installed";
    return c;
  }
  std::fprintf(stderr, "instruction counts (callgrind)\n");
  // Instructions per byte do not depend on the length; a slice keeps valgrind short.
  const std::string slice = data.substr(0, opt.quick ? 256 * 1024 : 4 * 1024 * 1024);
  c.bytes = slice.size();
  const std::string sliceFile = opt.work + "/callgrind.ans";
  {
    std::ofstream f(sliceFile, std::ios::binary);
    f << slice;
  }
  auto door = CallgrindInstructions("door", sliceFile, opt.work + "/callgrind.door.out");
  auto vt = CallgrindInstructions("vterm", sliceFile, opt.work + "/callgrind.vterm.out");
  if (!door || !vt) {
    c.whyNot = "callgrind run failed";
    return c;
  }
  c.interpreter = *door / slice.size();
  c.vterm = *vt / slice.size();
  std::string top =
      Capture("callgrind_annotate " + Quote(opt.work + "/callgrind.door.out") +
              " 2>/dev/null | grep -E '^ *[0-9,]+ +\\(' | sed 's/ \\[[^]]*\\]$//' | head -12");
  if (!top.empty())
    diagnostics += "\n== instructions of LocalAnsiWrite by function, callgrind (" +
                   std::to_string(slice.size()) + " bytes)\n" + top;
  if (RunQuiet("callgrind_control --version >/dev/null 2>&1") != 0) {
    c.whyNoDisplay = "callgrind_control not installed";
    return c;
  }
  // The door's whole path: the same slice as its screen file, less a one-line file's run.
  const std::string line = "\x1b[1;37mA small screen\r\n";
  const std::string smallFile = opt.work + "/callgrind-small.ans";
  {
    std::ofstream f(smallFile, std::ios::binary | std::ios::trunc);
    f << line;
  }
  auto big = DoorInstructionsAtAppeal("callgrind-door", sliceFile, c.whyNoDisplay);
  auto small =
      big ? DoorInstructionsAtAppeal("callgrind-small", smallFile, c.whyNoDisplay) : std::nullopt;
  if (!big || !small) return c;
  c.display = (*big - *small) / static_cast<double>(slice.size() - line.size());
  top = Capture("callgrind_annotate " + Quote(opt.work + "/callgrind-door.out.1") +
                " 2>/dev/null | grep -E '^ *[0-9,]+ +\\(' | sed 's/ \\[[^]]*\\]$//' | head -14");
  if (!top.empty())
    diagnostics += "\n== instructions of the door up to the appeal by function, callgrind (" +
                   std::to_string(slice.size()) + "-byte screen file)\n" + top;
  return c;
}

void InProcessFigures(const std::string& screenFile, const std::string& data) {
  std::fprintf(stderr, "local ANSI interpreter in process\n");
  // The same work on both sides: the same bytes interpreted into an 80x25 screen.
  const std::string target5 = "<= 1/5 of libvterm";
  const std::string rate5 = ">= 5x libvterm";
  const bool haveBench = !opt.ansiBench.empty() && access(opt.ansiBench.c_str(), X_OK) == 0;
  if (haveBench && RunQuiet(Quote(opt.ansiBench) + " --probe >/dev/null 2>&1") == 0) {
    std::string csv =
        Capture("BENCH_SCREEN_FILE=" + Quote(screenFile) + " " + Quote(opt.ansiBench) +
                " --benchmark_format=csv" + " --benchmark_min_time=" + (opt.quick ? "0.05" : "1") +
                " 2>/dev/null");
    auto vt = CsvBytesPerSecond(csv, "BM_VtermInputWrite");
    const std::string vtText = vt ? MBs(*vt) + " (vterm_input_write)" : "n/a";
    for (const char* name : {"LocalAnsiWrite", "AnsiFeedChar"}) {
      const std::string fig = std::string(name) + ", in process";
      auto v = CsvBytesPerSecond(csv, std::string("BM_") + name);
      if (v && vt)
        AddRow({fig, MBs(*v), vtText, Ratio(*v, *vt), rate5, Timed(*v >= 5 * *vt)});
      else
        AddNa(fig, "benchmark gave no figure", vtText, rate5);
    }
  } else {
    AddNa("LocalAnsiWrite, in process",
          !haveBench ? "no bench_ansi (libvterm or Google Benchmark missing)" : "not built",
          "vterm_input_write", rate5);
  }
  const Instructions& c = InstructionCounts(data);
  if (!c.whyNot.empty()) {
    AddNa("instructions/byte, LocalAnsiWrite", c.whyNot, "libvterm", target5);
    return;
  }
  // Three decimals: the target sits at 0.200 and two would round across it.
  AddRow({"instructions/byte, LocalAnsiWrite" + Fmt(" (%.0f KB)", c.bytes / 1e3),
          Fmt("%.1f", c.interpreter), Fmt("%.1f (libvterm)", c.vterm),
          Fmt("%.3fx", c.interpreter / c.vterm), target5, Met(c.interpreter * 5 <= c.vterm)});
}

}  // namespace bench
