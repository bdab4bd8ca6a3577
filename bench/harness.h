// What the benchmark harness's parts share: the options, the table of figures, child
// processes on a caller's link, /proc readings and scratch boards. Each group of figures
// is one fig_*.cc that adds its rows with AddRow; main runs the groups in order.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// ---------------------------------------------------------------- options, table

// The processors every subject is pinned to (BENCH_CPUS, "a,b"; by default the last two).
struct CpuPins {
  cpu_set_t set;
  int count = 0;
  std::string text;
};
struct Options {
  bool quick = false;
  CpuPins cpus;
  std::string door, ref, ansiBench, ansiCount, work;
  std::vector<std::string> corpus;  // directories of .ans screens, read in this order
  std::string only;                 // comma-separated groups to run; empty runs all
  bool Runs(const char* group) const {
    if (only.empty()) return true;
    return ("," + only + ",").find("," + std::string(group) + ",") != std::string::npos;
  }
};
extern Options opt;

// One line of the table: the figure, its reference from the same run, their ratio and
// the target ("-" where there is none).
struct Row {
  std::string figure, value, reference, ratio, target, met;
};
extern std::vector<Row> rows;

// Evidence printed after the table in a full run: where the door's time goes.
extern std::string diagnostics;

void AddRow(Row r);
// A figure that could not be taken: `why` instead of the value.
void AddNa(const std::string& figure, const std::string& why, const std::string& reference,
           const std::string& target);
std::string NotBuilt(const std::string& why);
std::string Fmt(const char* f, double v);
std::string Ratio(double v, double ref);  // "-" where the reference is zero or missing
std::string Met(bool ok);
// A timed figure's verdict: in the quick pass, on a machine it cannot own for long
// enough, "smoke" (shown, not asserted); otherwise Met.
std::string Timed(bool ok);
// True when a row's target is not met (in the quick pass, an asserted one).
bool AnyMissed();
std::string Us(double s);
std::string Ms(double s);
std::string MBs(double bps);
std::string Pct(double v);
double Percentile(std::vector<double> v, double q);
void PrintTable();

// ---------------------------------------------------------------- processes, the link

double Now();
void SleepFor(double s);
int RunQuiet(const std::string& cmd);
std::string Capture(const std::string& cmd);
std::string Quote(const std::string& s);
std::string Slurp(const std::string& path);
std::string FindInPath(const std::string& name);

void KillAllChildren();
void OnFatalSignal(int sig);

// What the caller's terminal shows as text: ANSI sequences taken out. It also keeps the
// cursor as a terminal of the PC's character set would (a byte a cell, 80 by 25), so
// that a cursor-position request (ESC [ 6 n, the door's probe of the caller's terminal)
// can be answered as such a terminal answers it.
struct Plain {
  int state = 0;  // 0 text, 1 after ESC, 2 inside a control sequence
  std::string text;
  std::string params;  // of the control sequence being read
  int row = 1, column = 1;
  int asked = 0, answered = 0;  // cursor-position requests seen and answered
  void Feed(const char* b, size_t n);
};

// Writes the answers to the cursor-position requests `plain` has seen and not answered
// yet, on `fd` (the caller's side of the link).
void AnswerProbes(int fd, Plain& plain);

// Either the board's way (no controlling terminal) or with a pseudo-terminal as the
// sysop's terminal, whose output a thread reads and throws away as a terminal would.
// kPtyLink: the caller's link itself is a pseudo-terminal (standard input and output,
// the controlling terminal), as a board that hands its line over as a terminal runs it.
enum class Console { kNone, kPty, kPtyLink };

struct Proc {
  pid_t pid = -1;
  int sock = -1;    // our end of the caller's link
  int master = -1;  // the sysop's terminal, kPty only
  std::unique_ptr<std::thread> drain;
  std::atomic<long long> drawn{0};
  // The sysop's terminal as text, and when `sysopMark` first showed on it (0: not yet);
  // under sysopMutex, as the drain thread writes them.
  std::mutex sysopMutex;
  Plain sysopText;
  std::string sysopMark;
  double sysopMarkAt = 0;
  bool exited = false;
  int status = 0;
};

// A start time shared with the children: written right before execve.
extern double* execTimes;
constexpr int kExecSlots = 4096;

// Starts `argv` in `dir` with the caller's link on standard input and output.
// `pending` is written to the link before the program starts (a key already typed);
// `execSlot` >= 0 keeps the time of the exec in execTimes[execSlot].
std::unique_ptr<Proc> Spawn(const std::vector<std::string>& argv, const std::string& dir,
                            Console console, const std::string& pending = "", int execSlot = -1);
bool WaitExit(Proc& p, double timeout);  // at most `timeout` seconds
// Reads the link as the caller (answering the door's probes) until the process ends, at
// most `timeout` seconds; true when it ended.
bool ReadUntilExit(Proc& p, Plain& plain, double timeout);
void Stop(Proc& p);  // kills it if still running, closes our ends

// Reads the link until `marker` shows as text; false after `timeout` seconds or when
// the link closes (then linkClosed is set). Bytes received are added to `*count`.
extern bool linkClosed;
// Reads until `marker` shows in the text; `count` adds up the bytes read, `raw` keeps them.
bool ReadUntil(int fd, Plain& plain, const std::string& marker, double timeout,
               long long* count = nullptr, std::string* raw = nullptr);
bool WriteAll(int fd, const std::string& s);

const std::string kPressAKey = "Press A Key!";
const std::string kAppeal = "unregistered member!";

// A door waiting at "Press A Key!", or nothing when it never got there (whyNoDoor
// says why).
extern std::string whyNoDoor;
std::unique_ptr<Proc> WaitingDoor(const std::string& dir, Console console, double timeout);

// ---------------------------------------------------------------- /proc

struct Usage {
  double cpu = 0;  // seconds on a processor
  long long switches = 0;
  bool ok = false;
};
Usage ReadUsage(pid_t pid);
long long StatusField(const std::string& status, const char* name);
long long PssKb(pid_t pid);
long long HwmKb(pid_t pid);
// The bytes a program's loadable segments take in memory (its ELF program headers), 0
// when it cannot be read: what a process of it can have resident of its own image.
long long ImageBytes(const std::string& path);

// ---------------------------------------------------------------- scratch boards

// A board's files for one caller: DOOR.SYS with COM1, 999 minutes and an ANSI
// terminal; `level` is the caller's security level, `levelFile` LEVEL.CFG's content.
std::string MakeBoard(const std::string& name, int level, const std::string& levelFile,
                      const std::string& screenFile = "");
// The corpus files, each cut at its Ctrl-Z (the door stops a file there), repeated
// until `size` bytes.
std::string BuildScreenBytes(size_t size);

// ---------------------------------------------------------------- groups of figures

// Instructions per byte of a slice of the screen bytes (callgrind): the interpreter alone
// (LocalAnsiWrite on the simulated PC's console), libvterm, and the real door's whole
// display path (file, interpreter, link); 0 where not taken, with the reason.
struct Instructions {
  double interpreter = 0, vterm = 0, display = 0;
  size_t bytes = 0;
  std::string whyNot, whyNoDisplay;
};
const Instructions& InstructionCounts(const std::string& data);

void IdleFigures();                                                              // idle
void ManyDoorsFigure();                                                          // many
void KeyLatencyFigures();                                                        // keys
void ScreenFileFigures(const std::string& screenFile, const std::string& data);  // screen
void InProcessFigures(const std::string& screenFile, const std::string& data);   // ansi
void StartFigures();                                                             // start
void ConsoleFigures();                                                           // console
void WatcherFloodFigures();                                                      // console
// A watcher attached to the console socket at `path` (with the keyboard), its first
// frames read away; -1 when it cannot attach.
int AttachWatcher(const std::string& path);

}  // namespace bench
