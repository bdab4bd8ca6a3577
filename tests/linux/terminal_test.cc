// The sysop's terminal on a real pseudo-terminal: which terminal is drawn on, raw mode
// and its restoration on every way out, the drawn frame read back through libvterm, keys
// typed on it, resizing, and the terminal vanishing.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/pc/console.h"
#include "platform/pc/exit.h"
#include "platform/pc/host.h"
#include "platform/process/linux.h"
#include "platform/process/wait_linux.h"

#ifdef HAVE_VTERM
#include <vterm.h>
#endif

namespace {

enum class Stdio { kNull, kTerminal };

struct Child {
  pid_t pid = -1;
  int master = -1;
  int slave = -1;  // the parent's own handle, to look at the mode
  struct termios start {};  // the terminal's mode before the child could change it
  std::string out;

  // Starts `body` in a child whose controlling terminal is a new pty (80 x 25), with
  // standard input and output on /dev/null or on that terminal.
  // Without `ctty` the child has no controlling terminal at all (a board that starts
  // the door in a new session with the caller's pty only as standard input/output).
  void Start(Stdio stdio, void (*body)(), int cols = 80, int rows = 25, bool ctty = true) {
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    // Read here: once forked, a busy machine may run the child to raw mode first.
    tcgetattr(slave, &start);
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(master);
      // The frames are read back as UTF-8, whatever locale the tests run in.
      unsetenv("LC_ALL");
      unsetenv("LC_CTYPE");
      setenv("LANG", "C.UTF-8", 1);
      setsid();
      if (ctty) ioctl(slave, TIOCSCTTY, 0);
      int io = stdio == Stdio::kTerminal ? slave : open("/dev/null", O_RDWR);
      dup2(io, 0);
      dup2(io, 1);
      if (slave > 2) close(slave);
      body();
      _exit(99);  // the body ends the program itself
    }
  }

  // Reads what the child draws until `until` holds or `ms` pass.
  template <typename Pred>
  bool ReadUntil(Pred until, int ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!until()) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) return false;
      struct pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) return until();
      out.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  void ReadFor(int ms) {
    ReadUntil([] { return false; }, ms);
  }
  void Send(const std::string& s) { ASSERT_EQ(write(master, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

  // Waits for the child's end: its exit code, or 1000 + signal number.
  int Wait(int ms = 5000) {
    for (int i = 0; i < ms / 10; ++i) {
      int status = 0;
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        ReadFor(50);  // what it drew last is still in the pty
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return 1000 + WTERMSIG(status);
      }
      // Keep the pty drained so that the child never blocks on a full buffer.
      struct pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, 10) > 0) {
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
      }
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
    return -1;
  }
  bool Raw() {
    struct termios t;
    tcgetattr(slave, &t);
    return !(t.c_lflag & (ECHO | ICANON | ISIG));
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
};

struct termios Mode(int fd) {
  struct termios t;
  tcgetattr(fd, &t);
  return t;
}

bool SameMode(const struct termios& a, const struct termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

// ---- child bodies

void WriteHex(uint8_t v) {
  const char* h = "0123456789ABCDEF";
  ConsoleWrite(static_cast<uint8_t>(h[v >> 4]));
  ConsoleWrite(static_cast<uint8_t>(h[v & 15]));
  ConsoleWrite(' ');
}

// A local door: a coloured frame, then the keys it reads shown as hex until 'q'.
void LocalKeysBody() {
  LinuxDoorHostStart();
  HostSetLocalRun(true);
  ConsoleSetAttr(0x1E);
  ConsoleWrite(Text("Hello \x01\xC9\xCD\xBB"));
  ConsoleSetAttr(0x07);
  ConsoleGotoXY(1, 3);
  for (;;) {
    uint8_t k = ConsoleReadKey();
    WriteHex(k);
    if (k == 'q') break;
  }
  ConsoleWrite(Text("bye"));
  ProgramHalt(7);
}

// A door that waits like GetKey does: polls, releases, and never reads a key.
void IdleBody() {
  for (;;) {
    ConsoleWrite(Text());  // where a pending break is noticed, as the status line does
    if (ConsoleKeyPressed()) ConsoleReadKey();
    HostReleaseTimeSlice();
  }
}

void RemoteOnStdioBody() {
  LinuxDoorHostStart();
  HostSetLocalRun(false);
  ConsoleWrite(Text("SECRET"));
  HostBeep();
  WaitFlushAll();
  HostDelay(100);
  ProgramHalt(3);
}

void RemoteOnSocketBody() {
  LinuxDoorHostStart();
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  LinuxNoteLinkDescriptors(sv[0], sv[0]);
  HostSetLocalRun(false);
  ConsoleGotoXY(1, 5);
  ConsoleWrite(Text("REMOTE"));
  HostDelay(100);
  ProgramHalt(4);
}

void LocalOnStdioBody() {
  LinuxDoorHostStart();
  HostSetLocalRun(true);
  ConsoleGotoXY(1, 5);
  ConsoleWrite(Text("LOCAL"));
  HostDelay(100);
  ProgramHalt(5);
}

void LocalIdleBody() {
  LinuxDoorHostStart();
  HostSetLocalRun(true);
  ConsoleWrite(Text("idle"));
  IdleBody();
}

void LocalCrashBody() {
  LinuxDoorHostStart();
  HostSetLocalRun(true);
  ConsoleWrite(Text("crash"));
  if (ConsoleReadKey() == 'x') abort();
  ProgramHalt(1);
}

void LocalBreakBody() {
  LinuxDoorHostStart();
  HostSetLocalRun(true);
  ConsoleWrite(Text("break?"));
  ConsoleReadKey();
  ProgramHalt(1);
}

// Keys typed during a Delay are queued, as a PC's keyboard interrupt would.
void DelayBody() {
  LinuxDoorHostStart();
  HostSetLocalRun(true);
  ConsoleWrite(Text("delay"));
  const long long t0 = WaitNowMs();
  Delay(400);
  if (WaitNowMs() - t0 < 390) ProgramHalt(98);
  int keys = 0;
  while (ConsoleKeyPressed()) {
    ConsoleReadKey();
    ++keys;
  }
  ProgramHalt(keys);
}

// The log copy for the board: on standard error when that is a file or pipe of its own,
// never on the sysop's terminal.
int gLogPipe = -1;
// Where the log goes: "-" standard error (as asked), else the file (by default
// donorcheck.log in the door's directory, here gLogDir).
const char* gLogSetting = "-";
std::string gLogDir;
void SysopLogBody() {
  if (gLogSetting)
    setenv("DONORCHECK_LOG", gLogSetting, 1);
  else
    unsetenv("DONORCHECK_LOG");
  if (!gLogDir.empty() && chdir(gLogDir.c_str()) != 0) _exit(99);
  LinuxDoorHostStart();
  HostSetLocalRun(true);
  if (gLogPipe >= 0) dup2(gLogPipe, 2);
  HostSysopLog(Text("LOGGED"));
  ConsoleWrite(Text("done"));
  ProgramHalt(6);
}
void SysopLogOnTerminalBody() {
  dup2(open("/dev/tty", O_RDWR), 2);
  SysopLogBody();
}

#ifdef HAVE_VTERM

struct Screen {
  VTerm* vt;
  VTermScreen* scr;
  Screen(int rows, int cols) {
    vt = vterm_new(rows, cols);
    vterm_set_utf8(vt, 1);
    scr = vterm_obtain_screen(vt);
    vterm_screen_reset(scr, 1);
  }
  ~Screen() { vterm_free(vt); }
  void Feed(const std::string& s) { vterm_input_write(vt, s.data(), s.size()); }
  VTermScreenCell Cell(int col, int row) {  // 1-based
    VTermScreenCell c;
    vterm_screen_get_cell(scr, VTermPos{row - 1, col - 1}, &c);
    return c;
  }
  std::string Row(int row, int from = 1, int to = 80) {
    std::string s;
    for (int c = from; c <= to; ++c) {
      uint32_t ch = Cell(c, row).chars[0];
      s += ch == 0 ? ' ' : ch < 128 ? static_cast<char>(ch) : '?';
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
};

TEST(Terminal, LocalRunDrawsFrameReadsKeysAndRestoresMode) {
  Child c;
  c.Start(Stdio::kNull, LocalKeysBody);
  const struct termios before = c.start;
  Screen s(25, 80);
  ASSERT_TRUE(c.ReadUntil([&] { return c.out.find("Hello") != std::string::npos; })) << c.out;
  EXPECT_TRUE(c.Raw());
  c.ReadFor(100);
  s.Feed(c.out);
  EXPECT_EQ(s.Row(1), "Hello ????");
  EXPECT_EQ(s.Cell(7, 1).chars[0], 0x263Au);
  EXPECT_EQ(s.Cell(8, 1).chars[0], 0x2554u);
  EXPECT_EQ(s.Cell(9, 1).chars[0], 0x2550u);
  VTermScreenCell h = s.Cell(1, 1);
  ASSERT_TRUE(VTERM_COLOR_IS_INDEXED(&h.fg) && VTERM_COLOR_IS_INDEXED(&h.bg));
  EXPECT_EQ(h.fg.indexed.idx, 11);  // yellow (PC 14) is bright ANSI yellow
  EXPECT_EQ(h.bg.indexed.idx, 4);   // PC blue is ANSI blue

  // Keys: Enter, Backspace, ALT-C in both forms, F1 in two forms, an arrow, Escape alone
  // (then a pause), Ctrl-@ and 'q'.
  c.out.clear();
  c.Send("\r");
  c.Send("\x7f");
  c.Send("\x1b" "c");
  c.ReadFor(100);
  c.Send("\xe3");
  c.ReadFor(100);
  c.Send("\x1bOP");
  c.Send("\x1b[11~");
  c.Send("\x1b[A");
  c.Send("\x1b");
  c.ReadFor(200);
  c.Send("q");
  EXPECT_EQ(c.Wait(), 7);
  s.Feed(c.out);
  // At the end the cursor goes to the row below what the door left: nothing scrolls.
  EXPECT_EQ(s.Row(3), "0D 08 00 2E 00 2E 00 3B 00 3B 00 48 1B 71 bye");

  // Back as it was: mode, colours, cursor shown.
  EXPECT_TRUE(SameMode(Mode(c.slave), before));
  EXPECT_NE(c.out.find("\x1b[0m"), std::string::npos);
  EXPECT_NE(c.out.rfind("\x1b[?25h"), std::string::npos);
  EXPECT_GT(c.out.rfind("\x1b[?25h"), c.out.rfind("bye"));
}

TEST(Terminal, RemoteRunOnTheSameTerminalAsTheLinkIsHeadless) {
  Child c;
  c.Start(Stdio::kTerminal, RemoteOnStdioBody);
  const struct termios before = c.start;
  c.ReadFor(50);
  EXPECT_FALSE(c.Raw());
  EXPECT_EQ(c.Wait(), 3);
  EXPECT_EQ(c.out, "");  // nothing drawn, not even a bell
  EXPECT_TRUE(SameMode(Mode(c.slave), before));
}

TEST(Terminal, RemoteRunOnATerminalThatIsNotControllingIsHeadlessToo) {
  Child c;
  c.Start(Stdio::kTerminal, RemoteOnStdioBody, 80, 25, /*ctty=*/false);
  EXPECT_EQ(c.Wait(), 3);
  EXPECT_EQ(c.out, "");
}

TEST(Terminal, RemoteRunWithTheLinkElsewhereDrawsOnTheTerminal) {
  Child c;
  c.Start(Stdio::kTerminal, RemoteOnSocketBody);
  EXPECT_EQ(c.Wait(), 4);
  Screen s(25, 80);
  s.Feed(c.out);
  EXPECT_EQ(s.Row(5), "REMOTE");  // row 6: nothing scrolls at exit
}

TEST(Terminal, LocalRunOnStandardInputAndOutputDrawsThere) {
  Child c;
  c.Start(Stdio::kTerminal, LocalOnStdioBody);
  EXPECT_EQ(c.Wait(), 5);
  Screen s(25, 80);
  s.Feed(c.out);
  EXPECT_EQ(s.Row(5), "LOCAL");
}

TEST(Terminal, ResizeRedrawsClippedAndTinyWindowsDoNotCrash) {
  Child c;
  c.Start(Stdio::kNull, LocalIdleBody);
  ASSERT_TRUE(c.ReadUntil([&] { return c.out.find("idle") != std::string::npos; }));
  c.out.clear();
  struct winsize ws {};
  ws.ws_col = 3;
  ws.ws_row = 2;
  ioctl(c.master, TIOCSWINSZ, &ws);
  ASSERT_TRUE(c.ReadUntil([&] { return c.out.find("\x1b[2J") != std::string::npos; }, 3000))
      << "no full redraw after the resize";
  c.ReadFor(100);
  Screen s(2, 3);
  s.Feed(c.out);
  EXPECT_EQ(s.Row(1, 1, 3), "idl");
  EXPECT_EQ(s.Row(2, 1, 3), "Win");  // the last row says the window is too small
  ws.ws_col = 0;
  ws.ws_row = 0;
  ioctl(c.master, TIOCSWINSZ, &ws);
  c.ReadFor(100);
  c.Send("\x03");  // Ctrl-C: a break, which ends the program with 255
  EXPECT_EQ(c.Wait(), 255);
}

#endif  // HAVE_VTERM

TEST(Terminal, CtrlCIsABreak) {
  Child c;
  c.Start(Stdio::kNull, LocalBreakBody);
  ASSERT_TRUE(c.ReadUntil([&] { return c.out.find("break?") != std::string::npos; }));
  const std::string::size_type drawnBefore = c.out.size();
  c.Send("\x03");
  EXPECT_EQ(c.Wait(), 255);
  EXPECT_NE(c.out.find("^C", drawnBefore), std::string::npos);
  EXPECT_FALSE(c.Raw());
}

TEST(Terminal, ClosingTheSysopsTerminalEndsALocalRun) {
  Child c;
  c.Start(Stdio::kNull, LocalIdleBody);
  ASSERT_TRUE(c.ReadUntil([&] { return c.out.find("idle") != std::string::npos; }));
  close(c.master);
  c.master = -1;
  close(c.slave);
  c.slave = -1;
  int status = 0;
  for (int i = 0; i < 300 && waitpid(c.pid, &status, WNOHANG) == 0; ++i) usleep(10000);
  ASSERT_TRUE(WIFEXITED(status)) << "still running or killed";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  c.pid = -1;
}

TEST(Terminal, TermSignalEndsALocalRunAndRestoresTheMode) {
  Child c;
  c.Start(Stdio::kNull, LocalIdleBody);
  const struct termios before = c.start;
  ASSERT_TRUE(c.ReadUntil([&] { return c.out.find("idle") != std::string::npos; }));
  EXPECT_TRUE(c.Raw());
  const std::string::size_type drawn = c.out.size();
  kill(c.pid, SIGTERM);
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_TRUE(SameMode(Mode(c.slave), before));
  EXPECT_NE(c.out.find("\x1b[0m", drawn), std::string::npos);
}

TEST(Terminal, FatalSignalRestoresTheMode) {
  Child c;
  c.Start(Stdio::kNull, LocalCrashBody);
  const struct termios before = c.start;
  ASSERT_TRUE(c.ReadUntil([&] { return c.out.find("crash") != std::string::npos; }));
  EXPECT_TRUE(c.Raw());
  c.Send("x");
  EXPECT_EQ(c.Wait(), 1000 + SIGABRT);
  EXPECT_TRUE(SameMode(Mode(c.slave), before));
  EXPECT_NE(c.out.rfind("\x1b[?25h"), std::string::npos);
}

TEST(Terminal, KeysTypedDuringADelayAreQueued) {
  Child c;
  c.Start(Stdio::kNull, DelayBody);
  ASSERT_TRUE(c.ReadUntil([&] { return c.out.find("delay") != std::string::npos; }));
  c.Send("ab");
  EXPECT_EQ(c.Wait(), 2);
}

TEST(Terminal, SysopLogGoesToAStandardErrorOfItsOwnOnly) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  gLogPipe = p[1];
  {
    Child c;
    c.Start(Stdio::kNull, SysopLogBody);
    EXPECT_EQ(c.Wait(), 6);
    close(p[1]);
    char buf[128] = {};
    ASSERT_GT(read(p[0], buf, sizeof buf - 1), 0);
    const std::string line = buf;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_NE(line.find("donorcheck (process "), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 10), "): LOGGED\n") << line;
    close(p[0]);
  }
  // Not asked for: nothing on standard error (a board may forward it to the caller), the
  // line in donorcheck.log in the door's directory.
  {
    ASSERT_EQ(pipe(p), 0);
    gLogPipe = p[1];
    char dir[] = "/tmp/door-log-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    gLogDir = dir;
    gLogSetting = nullptr;
    Child c;
    c.Start(Stdio::kNull, SysopLogBody);
    EXPECT_EQ(c.Wait(), 6);
    close(p[1]);
    char buf[16];
    EXPECT_EQ(read(p[0], buf, sizeof buf), 0);
    close(p[0]);
    std::ifstream in(gLogDir + "/donorcheck.log");
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line.substr(line.size() - 9), "): LOGGED") << line;
    std::filesystem::remove_all(gLogDir);
    gLogDir.clear();
    gLogSetting = "-";
  }
  gLogPipe = -1;
  Child c;
  c.Start(Stdio::kNull, SysopLogOnTerminalBody);
  EXPECT_EQ(c.Wait(), 6);
  EXPECT_NE(c.out.find("done"), std::string::npos);
  EXPECT_EQ(c.out.find("LOGGED"), std::string::npos);
}

}  // namespace
