// A terminal the door did not get from the board for itself: a board started in a
// terminal (WWIV's wwivd in "DOOR32 (Socket)" mode) hands its doors that terminal on
// descriptors 0 to 2 and the caller on a socket. The terminal is neither the caller's
// nor drawn on; the caller is served on the socket and the node freed at his hang-up. A
// sysop's own shell job keeps its terminal as the local console.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/harness.h"
#include "tests/e2e/watcher.h"

namespace e2e {
namespace {

// A board's door directory with DOOR32.SYS (comm type 0, the caller's socket at the
// handle) or DOOR.SYS, and the door's options: the caller on the inherited socket,
// standard input, output and error the sysop's terminal, the log in a file.
DoorOptions BoardInATerminal(const Scratch& dir, bool door32) {
  WriteBoard(dir, 20, "Mira Quenby", 30);
  if (door32) {
    dir.Write("KELVANE.CFG", ConfigFile("Example Board", "Alex Example", "DOOR32.SYS"));
    dir.Write("DOOR32.SYS", Door32Sys(0, std::to_string(kInheritedFd)));
  }
  DoorOptions o;
  o.link = Link::kInheritedFd;
  o.stdioOnSysopTerminal = true;
  o.env = {"DONORCHECK_LOG=" + dir.At("door.log")};
  return o;
}

TEST(InheritedTerminal, IsLeftAloneAndTheCallerServedOnTheSocket) {
  using Place = DoorOptions::Place;
  struct Case {
    const char* what;
    bool door32;
    Place place;
    bool notControlling, background;
    std::vector<std::string> args;
    const char* logLine;
  } cases[] = {
      {"DOOR32.SYS, the door a child of a board started in the terminal",
       true,
       Place::kBoardsChild,
       false,
       false,
       {},
       "DOOR32.SYS: comm type 0, handle 7: standard input and output are a terminal that is "
       "not the door's (its session's, in which the door runs as a job of a board or a "
       "shell): the caller's socket, descriptor 7"},
      {"DOOR32.SYS, a session without a controlling terminal",
       true,
       Place::kLeader,
       true,
       false,
       {},
       "(not its controlling terminal: the door's session has none)"},
      {"DOOR32.SYS, a group that does not own the terminal's foreground",
       true,
       Place::kShellJob,
       false,
       true,
       {},
       "the caller's socket, descriptor 7"},
      {"DOOR.SYS and the socket on the command line, a board's child",
       false,
       Place::kBoardsChild,
       false,
       false,
       {"/P*=fd:{fd}"},
       "session start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    DoorOptions o = BoardInATerminal(dir, c.door32);
    o.place = c.place;
    o.sysopNotControlling = c.notControlling;
    o.background = c.background;
    o.args = c.args;
    Door door(dir, o);
    ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
    {
      // The console is the watchers', as on any headless node.
      Watcher w(dir.At(".console"), {.args = {"1"}});
      EXPECT_TRUE(w.WaitScreen("Press A Key!")) << w.Describe();
    }
    door.SendCaller("x");
    ASSERT_TRUE(door.WaitCaller("Press A Key For Example Board")) << door.Describe();
    EXPECT_FALSE(door.SysopTerminalRaw());
    door.Mark();
    door.HangUp();
    ExitStatus st = door.WaitExit(3000);
    ASSERT_TRUE(st.exited) << door.Describe();
    EXPECT_LT(st.seconds, 1.5);
    EXPECT_EQ(st.code, 0);
    // Nothing was drawn on the board's terminal, nor left raw.
    EXPECT_EQ(door.sysopBytes(), "") << door.Describe();
    EXPECT_FALSE(door.SysopTerminalRaw());
    const std::string log = dir.Read("door.log");
    EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
    // The caller's terminal, on the socket, was asked its character set and answered.
    EXPECT_NE(log.find("PC bytes: the terminal answered column 3"), std::string::npos) << log;
    EXPECT_NE(log.find("donor, hang-up"), std::string::npos) << log;
  }
}

// DOOR.SYS names no socket: with nothing set, the board's terminal is not taken for the
// caller. The door ends at once and says why in its log, leaving the terminal as it was.
TEST(InheritedTerminal, WithNoLinkNamedTheDoorEndsAtOnceAndSaysWhy) {
  Scratch dir;
  DoorOptions o = BoardInATerminal(dir, false);
  o.place = DoorOptions::Place::kBoardsChild;
  Door door(dir, o);
  ExitStatus st = door.WaitExit(3000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_EQ(st.code, 1);
  EXPECT_FALSE(door.SysopTerminalRaw());
  EXPECT_EQ(door.sysopBytes(), "") << door.Describe();
  const std::string log = dir.Read("door.log");
  EXPECT_NE(log.find("No caller can be on the link: standard input is a terminal that is not "
                     "the door's (its session's, in which the door runs as a job of a board or "
                     "a shell); name the caller's link in the port setting"),
            std::string::npos)
      << log;
  EXPECT_EQ(door.callerBytes(), "");
}

// The sysop types the door's command in his shell, the caller on a socket: his terminal
// is the local console as ever (drawn, raw, his keys), and comm type 0 serves the caller
// on the socket.
TEST(InheritedTerminal, ASysopsShellJobKeepsItsTerminalAsTheConsole) {
  Scratch dir;
  DoorOptions o = BoardInATerminal(dir, true);
  o.place = DoorOptions::Place::kShellJob;
  Door door(dir, o);
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  ASSERT_TRUE(door.WaitSysop("Press A Key!")) << door.Describe();
  ASSERT_TRUE(door.WaitSysop("Time Left:")) << door.Describe();
  EXPECT_TRUE(door.SysopTerminalRaw());
  door.SendLocal("x");  // the sysop's key answers as the caller's would
  ASSERT_TRUE(door.WaitCaller("Press A Key For Example Board")) << door.Describe();
  door.SendCaller("x");
  ExitStatus st = door.WaitExit(3000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_EQ(st.code, 0);
  EXPECT_FALSE(door.SysopTerminalRaw());
  const std::string log = dir.Read("door.log");
  EXPECT_NE(log.find("the caller's socket, descriptor 7"), std::string::npos) << log;
  EXPECT_NE(log.find("donor, normal"), std::string::npos) << log;
}

}  // namespace
}  // namespace e2e
