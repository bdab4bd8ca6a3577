// Runs the real programs as a board and a sysop would meet them: the door in a scratch
// directory, the caller on a socket, a pseudo-terminal or a loopback TCP connection, the
// sysop's terminal on a separate pseudo-terminal. Both sides are decoded by libvterm, an
// emulator written outside this project.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <vterm.h>

namespace e2e {

// CP437 bytes as an ANSI-BBS terminal shows them: control bytes stay controls, every
// other byte becomes its PC glyph in UTF-8, so that art compares with the sysop's side.
std::string Cp437ToUtf8(std::string_view bytes);

// A terminal screen decoded by libvterm; fed UTF-8.
class Screen {
 public:
  Screen(int rows, int cols);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  void Feed(std::string_view utf8);
  int rows() const { return rows_; }
  int cols() const { return cols_; }
  // Row `row` (0-based) in UTF-8, trailing blanks dropped. Negative rows are the lines
  // scrolled off the top (-1 the latest), which a terminal keeps in its scrollback.
  std::string Row(int row) const;
  // All rows, joined with line ends.
  std::string Dump() const;
  // Both look through the scrollback too.
  bool Contains(std::string_view utf8) const;
  // Finds the text; row and column (0-based cells) of its first character.
  bool Find(std::string_view utf8, int& row, int& col) const;
  // The text's first cell is shown in light red (PC colour 12: palette 9, or red in bold,
  // or the VGA light red).
  bool LightRedAt(int row, int col) const;
  // Palette index of the cell's foreground, -1 when it is the default or not indexed.
  int FgIndex(int row, int col) const;
  bool BoldAt(int row, int col) const;
  // What the terminal answered to queries since the last call.
  std::string TakeReplies();
  void Resize(int rows, int cols);

 private:
  std::u32string RowCodes(int row) const;
  void GetCell(int row, int col, VTermScreenCell& cell) const;
  std::vector<std::vector<VTermScreenCell>> scrollback_;
  VTerm* vt_;
  VTermScreen* screen_;
  int rows_, cols_;
  std::string replies_;
};

// A scratch directory, removed with everything in it at the end.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& path() const { return path_; }
  std::string At(std::string_view name) const { return path_ + "/" + std::string(name); }
  void Write(std::string_view name, std::string_view content) const;
  std::string Read(std::string_view name) const;
  bool Exists(std::string_view name) const;
  void Mkdir(std::string_view name) const;
  // Opens the directory to every user (for runs under another user id).
  void OpenToAll() const;

 private:
  std::string path_;
};

// The usual files of a board's door directory.
std::string ConfigFile(std::string_view bbs = "Example Board",
                       std::string_view sysop = "Alex Example", std::string_view type = "DOOR.SYS",
                       std::string_view rate = "0");
// A DOOR.SYS of 20 CR LF lines with the fields the door reads.
std::string DoorSys(std::string_view name, int level, int minutes,
                    std::string_view port = "COM1:", std::string_view rate = "38400",
                    std::string_view term = "GR");
// A DOOR32.SYS of 11 CR LF lines: the link (comm type, handle as written) and the caller
// Mira Quenby at `level`, 60 minutes, node 1.
std::string Door32Sys(int commType, std::string_view handle, int level = 30);
// KELVANE.CFG, LEVEL.CFG with `level`, DOOR.SYS and a small UNREG.ANS.
void WriteBoard(const Scratch& dir, int nonDonorLevel, std::string_view callerName, int callerLevel,
                int minutes = 60);
extern const char kUnregAns[];

enum class Link {
  kSocket,       // the caller's socket is standard input and output
  kPty,          // a pseudo-terminal (a board's node line) is standard input and output
  kInheritedFd,  // the caller's socket is handed down as descriptor kInheritedFd
  kTcp,          // the door connects to a loopback TCP listener of the harness
  kPipes,        // standard input and output are two pipes of the harness
  kNone,         // no caller: standard input/output is the sysop's terminal (a shell)
};
constexpr int kInheritedFd = 7;

struct DoorOptions {
  Link link = Link::kSocket;
  std::vector<std::string> args;  // "{fd}" and "{port}" replaced as in `ports`
  // Value of the driver's port setting; "{fd}" and "{port}" are replaced by the inherited
  // descriptor and the TCP listener's port. Empty leaves the variable unset.
  std::string ports;
  // Extra NAME=VALUE entries. Without a DONORCHECK_CONSOLE... entry the door offers its
  // console in the directory's ".console"; without a DONORCHECK_LOG entry its log goes
  // to standard error (DONORCHECK_LOG=-), which the harness reads as log().
  // LANG=C.UTF-8 is set unless an entry names a locale (LANG, LC_ALL, LC_CTYPE).
  std::vector<std::string> env;
  int sysopRows = 25, sysopCols = 80;
  bool sysopTerminal = true;      // false: no controlling terminal at all
  bool asNobody = false;          // drop root before exec (to make chmod 000 mean something)
  const char* program = nullptr;  // defaults to the door
  // Feed the caller's bytes to the emulator. Off for bytes that crash libvterm 0.1.4
  // (some garbage screen files); the raw bytes are still kept.
  bool decodeCaller = true;
  // The caller's terminal reads UTF-8 as it comes (a link marked utf8), rather than the
  // PC's bytes.
  bool callerUtf8 = false;
  // The caller's client speaks telnet: commands are taken out of what its terminal shows.
  bool callerTelnet = false;
  // The caller's terminal answers what it is asked (the door asks where its cursor is),
  // as libvterm answers for what it shows: a UTF-8 terminal (callerUtf8) or one that
  // shows the PC's bytes. Off: a client that never answers (a raw socket script).
  bool callerAnswers = true;
  // Signals the door inherits as ignored (a shell starts background jobs that way).
  std::vector<int> ignoredSignals;
  // The caller's pseudo-terminal (Link::kPty) is the door's controlling terminal, as on a
  // board that runs each node on its own terminal; there is then no sysop's terminal.
  bool linkIsControllingTerminal = false;
  // The door is a background job of the sysop's terminal: another process group holds
  // the terminal's foreground, as a shell does for `donorcheck ... &`.
  bool background = false;
  // Where the door stands in its session (that of the sysop's terminal, or of the caller's
  // with linkIsControllingTerminal). kLeader: it leads the
  // session. kShellJob: a stand-in shell leads it and the door is a foreground job of its
  // own, as when the sysop types `donorcheck ...`. kBoardsChild: the stand-in shell's
  // foreground job is a stand-in board, and the door the board's child in the board's
  // process group (a board started in a terminal). The stand-ins pass the door's end and
  // the signals Door::Signal sends on. With `background`, the door's group is not the
  // terminal's foreground.
  // kSessionChild: the session is the door's all the same, led by a stand-in for the
  // shell a board runs the command through (bash -c, a script that does not exec), the
  // door its child in its process group.
  enum class Place { kLeader, kShellJob, kBoardsChild, kSessionChild };
  Place place = Place::kLeader;
  // The sysop's terminal is not the door's controlling terminal: the door's session has
  // none (a board that keeps the terminal it was started in, in a session of its own).
  bool sysopNotControlling = false;
  // Standard input, output and error are the sysop's terminal, as a board started in a
  // terminal hands its doors (with the caller on a socket: Link::kInheritedFd). The log
  // then goes where a DONORCHECK_LOG entry says.
  bool stdioOnSysopTerminal = false;
  // Standard error is the caller's link too, as ENiGMA½ hands its stdio doors the
  // caller's pseudo-terminal on all three: what goes there is the caller's.
  bool stderrOnLink = false;
  // The door's standard error is a pipe that is full from the start and never read (a
  // board whose log reader has stopped).
  bool boardLogFull = false;
  // Link::kPty: the board's own client socket is also open in the door at kInheritedFd,
  // its other end held by the board, which reads it itself (WWIV's STDIO mode, Envy).
  bool boardSocketToo = false;
  // Link::kInheritedFd: standard output is this regular file (a board's log), appended
  // to, rather than /dev/null.
  std::string stdoutFile;
  // The log where the door puts it when nothing is set (no DONORCHECK_LOG=-).
  bool defaultLog = false;
  // No environment at all, as a board that starts the door without a shell and without
  // an environment of its own (env -i): every setting then comes from donorcheck.ini.
  bool noEnvironment = false;
};

using Clock = std::chrono::steady_clock;

struct ExitStatus {
  bool exited = false;  // ended within the bound
  int code = -1;        // exit code, when it exited normally
  int signal = 0;       // the signal that killed it, if any
  double seconds = 0;   // from the mark (Door::Mark) to the end
};

// One run of a program with the caller's link and the sysop's terminal attached.
class Door {
 public:
  Door(const Scratch& dir, DoorOptions options = {});
  ~Door();
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;

  // Reads whatever both sides and the log have sent, for up to `ms`.
  void Pump(int ms);
  // Waits until the screen shows the text; false after the timeout.
  bool WaitCaller(std::string_view utf8, int timeoutMs = 5000);
  bool WaitSysop(std::string_view utf8, int timeoutMs = 5000);
  bool WaitCallerRaw(std::string_view bytes, int timeoutMs = 5000);
  // Waits until the log holds the text (a line may follow what it tells of, such as a
  // socket already in place).
  bool WaitLog(std::string_view text, int timeoutMs = 5000);
  // Caller's keys (raw bytes on the link).
  void SendCaller(std::string_view bytes);
  // The sysop's keys on the terminal (ALT-C is ESC c, Ctrl-C byte 3).
  void SendLocal(std::string_view bytes);
  // The caller hangs up: the harness closes its side of the link.
  void HangUp();
  // The board closes only the end it reads the door's output from (Link::kPipes).
  void CloseCallerReadingEnd();
  // The board closes only the end that feeds the door's input (Link::kPipes).
  void CloseCallerFeedingEnd();
  // One read of at most `most` bytes of what the door sent the caller, for a caller who
  // reads slowly (after StopReadingCaller). Returns the bytes read.
  size_t ReadCaller(size_t most);
  // The caller's side stops reading (the test pumps the sysop's side only).
  void StopReadingCaller() { callerReading_ = false; }
  // The sysop's terminal stops reading (a window that is frozen or scrolled back), and
  // reads again.
  void StopReadingSysop() { sysopReading_ = false; }
  void ResumeReadingSysop() { sysopReading_ = true; }
  // The sysop's terminal reads at most `bytes` every 10 ms (a slow line to it).
  void SlowSysopReader(size_t bytes) { sysopSlowBytes_ = bytes; }
  // Bytes the door wrote to the sysop's terminal that it has not read yet.
  size_t SysopUnread() const;
  // The sysop's terminal is in raw mode (no line editing, no echo, no signal keys).
  bool SysopTerminalRaw() const;
  // The caller's pseudo-terminal's modes (Link::kPty) now, or as the program left them
  // once its side has closed; false when there is no such terminal.
  bool CallerTerminalModes(struct termios& out) const;
  void CloseSysopTerminal();
  void ResizeSysop(int rows, int cols);
  void Signal(int sig);
  // Starts the clock that WaitExit measures against.
  void Mark() { mark_ = Clock::now(); }
  double SecondsSinceMark() const;
  double SecondsSinceStart() const;
  // Waits for the program to end (pumping meanwhile); kills it after the bound.
  ExitStatus WaitExit(int timeoutMs = 5000);
  bool Running();

  Screen& caller() { return caller_; }
  Screen& sysop() { return sysop_; }
  const std::string& callerBytes() const { return callerRaw_; }
  const std::string& sysopBytes() const { return sysopRaw_; }
  const std::string& log() const { return log_; }
  // The board's end of its own client socket (boardSocketToo), -1 without one.
  int boardSocket() const { return boardSocketFd_; }
  pid_t pid() const { return pid_; }
  // Both screens and the log, for failure messages.
  std::string Describe() const;

 private:
  // Reads what is there, waiting up to `timeoutMs`; false when nothing came.
  bool ReadSources(int timeoutMs);
  Screen caller_;
  Screen sysop_;
  pid_t pid_ = -1;
  int callerFd_ = -1;       // the harness's end of the caller's link
  int callerInFd_ = -1;     // with two pipes: the end that feeds the door's input
  int listenFd_ = -1;       // TCP listener until the door connects
  int sysopFd_ = -1;        // the sysop's pty master
  int sysopSlave_ = -1;     // kept open, see the constructor
  int logFd_ = -1;          // the door's standard error
  int fullLogFd_ = -1;      // its reading end when it is kept full (boardLogFull)
  int boardSocketFd_ = -1;  // the board's end of its own client socket (boardSocketToo)
  bool callerModesLeft_ = false;
  struct termios callerModes_ {};
  bool callerReading_ = true;
  bool sysopReading_ = true;
  size_t sysopSlowBytes_ = 0;
  Clock::time_point sysopNextRead_{};
  bool decodeCaller_ = true;
  bool callerUtf8_ = false;
  bool callerTelnet_ = false;
  bool callerAnswers_ = true;
  int telnetPhase_ = 0;  // 0 data, 1 after IAC, 2 option byte, 3 sub-negotiation, 4 IAC in it
  void FeedCaller(std::string_view d);
  bool reaped_ = false;
  int waitStatus_ = 0;
  Clock::time_point start_, mark_, end_;
  std::string callerRaw_, sysopRaw_, log_;
};

// A run of the setup program with standard input fed from `input` (and then closed, or
// left open), standard output captured.
struct SetupRun {
  int code = -1;
  int signal = 0;
  bool exited = false;
  std::string out;
  std::string err;  // standard error, when kept apart (SetupOptions::separateError)
};
struct SetupOptions {
  bool onTerminal = false;        // standard input/output is a terminal (Ctrl-C is typed)
  bool asNobody = false;          // drop root before exec, so that file modes bind
  long fileSizeLimit = -1;        // RLIMIT_FSIZE for the run (a disk that fills up)
  std::vector<std::string> args;  // command-line arguments
  bool separateError = false;     // standard error apart from the output (SetupRun::err)
};
SetupRun RunSetup(const std::string& dir, std::string_view input, SetupOptions o = {},
                  int timeoutMs = 5000);

// A setup program run step by step: standard input stays open until the test closes it.
class SetupSession {
 public:
  explicit SetupSession(const std::string& dir, SetupOptions o = {});
  ~SetupSession();
  bool WaitOutput(std::string_view text, int timeoutMs = 5000);
  void Send(std::string_view bytes);
  void CloseInput();
  void Signal(int sig);
  SetupRun Wait(int timeoutMs = 5000);
  const std::string& out() const { return out_; }

 private:
  void Read(int timeoutMs);
  pid_t pid_ = -1;
  int inFd_ = -1, outFd_ = -1, errFd_ = -1;
  bool terminal_ = false;
  std::string out_, err_;
};

// Runs under another user (nobody), so that file modes bind for a test run as root. That
// user must reach the program and the scratch directory wherever the clone sits (a home
// directory of mode 0700, say): such runs start a copy of the program kept in a directory
// of its own that every user can reach. Returns why a run as the other user cannot happen
// here, "" when it can. Not root: "" too, the run stays under the test's own user, for
// whom file modes bind already. Tests skip with the reason:
//   if (std::string why = OtherUserUnavailable(dir); !why.empty()) GTEST_SKIP() << why;
std::string OtherUserUnavailable(const Scratch& dir);
// The program a run as the other user starts: `program` itself when not root, else the
// copy described above ("" when it cannot be made).
std::string ProgramForOtherUser(const std::string& program);

// Writes all of `bytes` to a non-blocking descriptor, waiting out a full one for up to
// about two seconds; gives up on any other error.
void WriteAll(int fd, std::string_view bytes);
// The NULL-terminated char* array execve() takes, pointing into `v`.
std::vector<char*> Pointers(std::vector<std::string>& v);

// Counts occurrences of `needle` in `hay`.
size_t CountOf(std::string_view hay, std::string_view needle);
bool RunningAsRoot();
// The whole lines of a text (what follows the last line end is not one).
std::vector<std::string> Lines(const std::string& text);
// A screen as one text, rows joined without line ends (a long line wraps).
std::string Joined(const Screen& screen);
// A donor's whole run, by the caller's keys: a key at each prompt, the door ends with 0.
void RunAsDonor(Door& door);

}  // namespace e2e
