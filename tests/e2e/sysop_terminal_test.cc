// The sysop's terminal never holds the door: one that stops reading, one that is closed,
// signals the door inherited as ignored, and the start-up message when no port opens.
#include <gtest/gtest.h>

#include <signal.h>
#include <ostream>

#include <cstdio>
#include <cstring>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

constexpr char kHungUp[] = "User Hung up!  Returning to BBS!";

// Fills the sysop's terminal, which is not read: every SIGWINCH makes the door draw the
// whole screen again.
void FloodUnreadTerminal(Door& door) {
  door.StopReadingSysop();
  for (int i = 0; i < 200 && door.Running(); ++i) {
    door.Signal(SIGWINCH);
    door.Pump(5);
  }
}

struct StopCase {
  const char* name;
  int sig;
  int code;  // exit code, or -1 when the signal ends the process itself
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class UnreadTerminal : public testing::TestWithParam<StopCase> {};

TEST_P(UnreadTerminal, CallerIsAnsweredAndAStopEndsTheDoorWithinASecond) {
  const StopCase& c = GetParam();
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 21);
  Door door(dir);
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  ASSERT_TRUE(door.WaitSysop("Press A Key!")) << door.Describe();
  FloodUnreadTerminal(door);
  ASSERT_TRUE(door.Running()) << door.Describe();
  // What a terminal holds unread before its writer must wait (the line discipline's 4 KiB).
  EXPECT_GE(door.SysopUnread(), 4000u) << "the terminal's buffer should be full";

  door.Mark();
  door.SendCaller("x");
  ASSERT_TRUE(door.WaitCaller("Press A Key For Example Board", 3000)) << door.Describe();
  const double answered = door.SecondsSinceMark();
  EXPECT_LT(answered, 1.0);

  FloodUnreadTerminal(door);
  door.Mark();
  door.Signal(c.sig);
  ExitStatus st = door.WaitExit(5000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_LT(st.seconds, 1.0);
  if (c.code >= 0) {
    EXPECT_EQ(st.signal, 0);
    EXPECT_EQ(st.code, c.code);
  } else {
    EXPECT_EQ(st.signal, c.sig);
  }
  std::printf("unread terminal: caller answered in %.3f s, %s ended the door in %.3f s\n", answered,
              c.name, st.seconds);
}

INSTANTIATE_TEST_SUITE_P(Stops, UnreadTerminal,
                         testing::Values(StopCase{"SIGTERM", SIGTERM, 0},
                                         StopCase{"SIGHUP", SIGHUP, 0},
                                         StopCase{"SIGQUIT", SIGQUIT, -1}),
                         [](const testing::TestParamInfo<StopCase>& i) {
                           return std::string(i.param.name);
                         });

// What the terminal did not take is drawn again, from the console model, once it reads.
TEST(UnreadTerminal, IsRedrawnFromTheModelWhenItReadsAgain) {
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 21);
  Door door(dir);
  ASSERT_TRUE(door.WaitSysop("Press A Key!")) << door.Describe();
  FloodUnreadTerminal(door);
  door.SendCaller("x");
  ASSERT_TRUE(door.WaitCaller("Press A Key For Example Board", 3000)) << door.Describe();
  door.ResumeReadingSysop();
  ASSERT_TRUE(door.WaitSysop("Press A Key For Example Board", 3000)) << door.Describe();
  EXPECT_TRUE(door.sysop().Contains("Your A Registered User!")) << door.Describe();
  // The status line is the bottom row, drawn after the rows above: it may still be on
  // its way when the prompt shows.
  EXPECT_TRUE(door.WaitSysop("ALT-C to Chat", 3000)) << door.Describe();
  door.SendCaller("x");
  ExitStatus st = door.WaitExit(3000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_EQ(st.code, 0);
}

// A change of the whole screen in a new colour at every cell is more than a terminal's
// buffer holds at once; a terminal that reads, if slowly, still gets all of it.
TEST(ReadingTerminal, GetsAScreenLargerThanItsBufferOverASlowLine) {
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 20);
  std::string art;
  for (int row = 0; row < 22; ++row) {
    for (int col = 0; col < 79; ++col)
      art +=
          "\x1b[" + std::to_string(col % 2) + ";3" + std::to_string(1 + (row + col) % 7) + "m\xdb";
    art += "\r\n";
  }
  art += "\x1b[0mEND OF THE ART";
  dir.Write("UNREG.ANS", art);
  Door door(dir);
  ASSERT_TRUE(door.WaitSysop("Press A Key!")) << door.Describe();
  door.SlowSysopReader(1024);  // 100 KB/s
  door.SendCaller("x");
  ASSERT_TRUE(door.WaitSysop("END OF THE ART", 5000)) << door.Describe();
  for (int i = 0; i < 100 && door.sysop().Row(24).find("Time Left:") == std::string::npos; ++i)
    door.Pump(10);
  EXPECT_NE(door.sysop().Row(24).find("Time Left:"), std::string::npos) << door.Describe();
  // Every cell of the row holds its block (in whatever form the locale gives it).
  const std::string row = door.sysop().Row(5);
  size_t cells = 0;
  for (unsigned char ch : row) cells += (ch & 0xC0) != 0x80 && ch != ' ';
  EXPECT_EQ(cells, 79u) << door.Describe();
}

// The sysop's terminal is closed in a remote run: the local console ends, the caller's
// session goes on headless (the kernel's SIGHUP for the lost controlling terminal, and a
// shell's passing it on, are not the board's hang-up).
class TerminalClosed : public testing::TestWithParam<bool> {};

TEST_P(TerminalClosed, InARemoteRunTheCallerStillGetsTheAppeal) {
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 20);
  Door door(dir);
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  ASSERT_TRUE(door.WaitSysop("Press A Key!")) << door.Describe();
  door.CloseSysopTerminal();
  if (GetParam()) door.Signal(SIGHUP);
  door.Pump(500);
  ASSERT_TRUE(door.Running()) << door.Describe();
  door.SendCaller("x");
  ASSERT_TRUE(door.WaitCaller("JOHN, Your an unregistered member!", 5000)) << door.Describe();
  ASSERT_TRUE(door.WaitCaller("It Costs Alot To Run A BBS!", 5000)) << door.Describe();
  EXPECT_EQ(door.log().find(kHungUp), std::string::npos) << door.Describe();
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminalClosed, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "ShellPassesTheSighupOn" : "KernelSighup");
                         });

// Whether the process is stopped (state T in /proc/PID/stat).
bool Stopped(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (!f) return false;
  char line[512] = "";
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  const char* end = read ? std::strrchr(line, ')') : nullptr;
  return end && end[1] == ' ' && end[2] == 'T';
}

// Hang-ups that still end the run when the sysop's terminal is closed or absent: the
// board's SIGHUP some time after the terminal went, and the kernel's SIGHUP for a board's
// node terminal (the caller's link) that is the door's controlling terminal.
TEST(TerminalClosed, TheBoardsLaterSighupStillEndsTheRun) {
  // Stopped: the door is not in its wait when the terminal goes, so that the kernel's
  // signal comes before the door could read the terminal's end (as when it is busy).
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "the door stopped when the terminal went" : "the door waiting");
    Scratch dir;
    WriteBoard(dir, 20, "John Public", 21);
    Door door(dir);
    ASSERT_TRUE(door.WaitSysop("Press A Key!")) << door.Describe();
    if (stopped) {
      door.Signal(SIGSTOP);
      for (int i = 0; !Stopped(door.pid()); ++i) {
        ASSERT_LT(i, 500) << "the door did not stop";
        door.Pump(10);
      }
    }
    door.CloseSysopTerminal();  // the kernel's SIGHUP and SIGCONT to the session's leader
    door.Signal(SIGCONT);
    door.Pump(3500);
    ASSERT_TRUE(door.Running()) << door.Describe();
    door.Mark();
    door.Signal(SIGHUP);
    ExitStatus st = door.WaitExit(3000);
    ASSERT_TRUE(st.exited) << door.Describe();
    EXPECT_EQ(st.code, 0);
    EXPECT_LT(st.seconds, 1.0);
    EXPECT_NE(door.log().find(kHungUp), std::string::npos) << door.Describe();
  }
}

TEST(TerminalClosed, ANodeTerminalThatIsTheLinkHangsUpTheCaller) {
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 21);
  DoorOptions o;
  o.link = Link::kPty;
  o.sysopTerminal = false;
  o.linkIsControllingTerminal = true;
  Door door(dir, o);
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  door.Pump(200);
  door.Mark();
  door.HangUp();
  ExitStatus st = door.WaitExit(3000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_EQ(st.signal, 0);
  EXPECT_EQ(st.code, 0);
  EXPECT_LT(st.seconds, 1.0);
  EXPECT_NE(door.log().find(kHungUp), std::string::npos) << door.Describe();
}

// A remote run started as a background job of the sysop's terminal leaves the terminal
// alone (touching its mode would get the door stopped), and the caller's run goes on.
TEST(BackgroundJob, LeavesTheTerminalAloneAndServesTheCaller) {
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 21);
  DoorOptions o;
  o.background = true;
  Door door(dir, o);
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  door.SendCaller("x");
  ASSERT_TRUE(door.WaitCaller("Press A Key For Example Board")) << door.Describe();
  EXPECT_FALSE(door.SysopTerminalRaw());
  EXPECT_TRUE(door.sysopBytes().empty()) << door.Describe();
  door.Mark();
  door.Signal(SIGTERM);
  ExitStatus st = door.WaitExit(3000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_EQ(st.signal, 0);
  EXPECT_EQ(st.code, 0);
  EXPECT_LT(st.seconds, 1.0);
}

// A signal the door inherited as ignored stays ignored: the door runs on with the sysop's
// terminal still in raw mode, and the caller's run ends as usual.
class InheritedIgnored : public testing::TestWithParam<int> {};

TEST_P(InheritedIgnored, StaysIgnoredAndTheTerminalStaysRaw) {
  const int sig = GetParam();
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 21);
  DoorOptions o;
  o.ignoredSignals = {sig};
  Door door(dir, o);
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  ASSERT_TRUE(door.WaitSysop("Press A Key!")) << door.Describe();
  ASSERT_TRUE(door.SysopTerminalRaw());
  door.Signal(sig);
  door.Pump(300);
  ASSERT_TRUE(door.Running()) << door.Describe();
  EXPECT_TRUE(door.SysopTerminalRaw());
  door.SendCaller("x");
  ASSERT_TRUE(door.WaitCaller("Press A Key For Example Board")) << door.Describe();
  door.SendCaller("x");
  ExitStatus st = door.WaitExit(3000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_EQ(st.signal, 0);
  EXPECT_EQ(st.code, 0);
  EXPECT_FALSE(door.SysopTerminalRaw()) << "given back at the end";
}

INSTANTIATE_TEST_SUITE_P(Signals, InheritedIgnored,
                         testing::Values(SIGQUIT, SIGINT, SIGUSR1, SIGHUP, SIGTERM),
                         [](const testing::TestParamInfo<int>& i) {
                           return std::string(sigabbrev_np(i.param));
                         });

// Started from a terminal, with no port that opens: the terminal is then the sysop's
// console, and the message shows there.
struct NoPortCase {
  const char* name;
  const char* ports;
};
void PrintTo(const NoPortCase& c, std::ostream* os) { *os << c.name; }

class NoPort : public testing::TestWithParam<NoPortCase> {};

TEST_P(NoPort, FossilMessageShowsOnTheTerminal) {
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 21);
  DoorOptions o;
  o.link = Link::kNone;
  o.ports = GetParam().ports;
  Door door(dir, o);
  ExitStatus st = door.WaitExit(6000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_EQ(st.signal, 0);
  EXPECT_EQ(st.code, 0);
  int row, col;
  ASSERT_TRUE(door.sysop().Find("You need a FOSSIL DRIVER to run this DOOR!", row, col))
      << door.Describe();
  EXPECT_TRUE(door.sysop().LightRedAt(row, col)) << door.Describe();
}

INSTANTIATE_TEST_SUITE_P(Settings, NoPort,
                         testing::Values(NoPortCase{"None", "*=none"},
                                         NoPortCase{"ClosedDescriptor", "*=fd:9"},
                                         NoPortCase{"RefusedTcp", "*=tcp:127.0.0.1:1"}),
                         [](const testing::TestParamInfo<NoPortCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace e2e
