// What the sysop is told, and how a door is set up without a shell: the log in the door's
// directory (never the caller's screen), donorcheck.ini, settings that cannot be read, a
// fatal message left whole on the screen.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/watcher.h"

using namespace e2e;

namespace {

// A board that forwards the door's standard error to the caller (Synchronet's translated
// standard I/O, a pseudo-terminal, inetd's socket): here the caller's link is two pipes
// and the door's standard error a third that the test reads as the caller would see it.
// With nothing set, it gets nothing; the session's lines are in donorcheck.log.
TEST(SysopLog, ForwardedStandardErrorGetsNothingTheLogFileEverything) {
  for (Link link : {Link::kPipes, Link::kPty, Link::kSocket}) {
    SCOPED_TRACE(static_cast<int>(link));
    Scratch dir;
    WriteBoard(dir, 20, "Mira Quenby", 30);
    DoorOptions o;
    o.link = link;
    o.defaultLog = true;
    o.sysopTerminal = false;
    o.linkIsControllingTerminal = link == Link::kPty;  // as boards make a node's terminal
    Door door(dir, o);
    RunAsDonor(door);
    EXPECT_EQ(door.log(), "");
    EXPECT_EQ(door.callerBytes().find("session"), std::string::npos);
    const std::string log = dir.Read("donorcheck.log");
    const auto lines = Lines(log);
    ASSERT_EQ(lines.size(), 2u) << log;
    EXPECT_NE(lines[0].find("donorcheck node 1: session start, caller \"Mira Quenby\", level 30"),
              std::string::npos)
        << log;
    EXPECT_NE(lines[1].find("session end, caller \"Mira Quenby\", level 30, donor, normal, "),
              std::string::npos)
        << log;
    EXPECT_NE(lines[1].find(", by level 30 above 20"), std::string::npos) << log;
  }
}

// A door entry with no shell and no environment at all: every setting from
// donorcheck.ini, a node's own section winning over the lines outside any section.
TEST(SysopLog, NoShellNoEnvironmentSettingsFromTheFile) {
  Scratch dir;
  WriteBoard(dir, 20, "Mira Quenby", 30);
  dir.Mkdir(".console");
  dir.Write("donorcheck.ini",
            "# The door's settings\n"
            "ports = COM1=stdio\n"
            "LOG = all-nodes.log\n"
            "console_dir = " +
                dir.At(".console") +
                "\n"
                "\n"
                "[node 2]\r\n"
                "  log  =  node2.log  \r\n"
                "[Node 3]\n"
                "log = node3.log\n");
  for (int node : {1, 2}) {
    SCOPED_TRACE(node);
    DoorOptions o;
    o.link = Link::kSocket;
    o.noEnvironment = true;
    o.sysopTerminal = false;
    o.args = {"/N" + std::to_string(node)};
    Door door(dir, o);
    RunAsDonor(door);
    EXPECT_EQ(door.log(), "");
  }
  const std::string all = dir.Read("all-nodes.log"), two = dir.Read("node2.log");
  EXPECT_EQ(Lines(all).size(), 2u) << all;
  EXPECT_NE(all.find("donorcheck node 1: session end"), std::string::npos) << all;
  EXPECT_EQ(all.find("node 2"), std::string::npos) << all;
  EXPECT_EQ(Lines(two).size(), 2u) << two;
  EXPECT_NE(two.find("donorcheck node 2: session end"), std::string::npos) << two;
  EXPECT_FALSE(dir.Exists("node3.log"));
  EXPECT_FALSE(dir.Exists("donorcheck.log"));
}

// A node's own port setting, the node from /N or from DOOR32.SYS's last line: node 3's
// port has no driver, so its door ends with the door's message, logged in node 3's log.
TEST(SysopLog, ANodesOwnPortSetting) {
  for (bool door32 : {false, true}) {
    SCOPED_TRACE(door32 ? "DOOR32.SYS" : "DOOR.SYS and /N3");
    Scratch dir;
    WriteBoard(dir, 20, "Mira Quenby", 30);
    if (door32) {
      dir.Write("KELVANE.CFG", ConfigFile("Example Board", "Alex Example", "DOOR32.SYS"));
      dir.Write("DOOR32.SYS",
                "2\r\n42\r\n38400\r\nBoard\r\n1\r\nMira Quenby\r\n\r\n30\r\n60\r\n1\r\n3\r\n");
    }
    dir.Write("donorcheck.ini",
              "ports = COM1=stdio\n[node 3]\nports = COM1=none\nlog = node3.log\n");
    DoorOptions o;
    o.noEnvironment = true;
    o.sysopTerminal = false;
    if (!door32) o.args = {"/N3"};
    Door door(dir, o);
    ExitStatus st = door.WaitExit(8000);
    ASSERT_TRUE(st.exited) << door.Describe();
    EXPECT_EQ(st.code, 0);
    const std::string log = dir.Read("node3.log");
    EXPECT_NE(
        log.find("donorcheck node 3: session end, caller \"Mira Quenby\", level 30, no decision, "
                 "fatal message \"You need a FOSSIL DRIVER to run this DOOR!\""),
        std::string::npos)
        << log;
    // The link's line names the setting where the sysop wrote it.
    if (door32) {
      EXPECT_NE(log.find("ports (donorcheck.ini line 3) names the endpoint of COM1"),
                std::string::npos)
          << log;
    }
  }
}

// The environment wins over the file.
TEST(SysopLog, TheEnvironmentWinsOverTheFile) {
  Scratch dir;
  WriteBoard(dir, 20, "Mira Quenby", 30);
  dir.Write("donorcheck.ini", "log = from-file.log\n");
  DoorOptions o;
  o.env = {"DONORCHECK_LOG=" + dir.At("from-env.log")};
  o.sysopTerminal = false;
  Door door(dir, o);
  RunAsDonor(door);
  EXPECT_FALSE(dir.Exists("from-file.log"));
  EXPECT_EQ(Lines(dir.Read("from-env.log")).size(), 2u);
}

// A setting that cannot be read, from the environment or the file, is on the sysop's
// screen with its name, value and why, beside the door's own message when there is one,
// and in the log. The door's messages keep their text.
TEST(SysopLog, SettingsThatCannotBeReadAreShownAndLogged) {
  struct Case {
    const char* what;
    std::vector<std::string> env;
    const char* ini;
    const char* shown;  // on the sysop's screen and in the log
    bool fatal;         // the port does not open: the door's message beside it
  } cases[] = {
      {"a mark spelt wrong",
       {"DONORCHECK_PORTS=*=stdio,telnt"},
       "",
       "setting DONORCHECK_PORTS=\"*=stdio,telnt\": COM1: unknown mark \"telnt\"",
       true},
      {"no port number",
       {},
       "ports = *=tcp:localhost:\n",
       "setting ports=\"*=tcp:localhost:\" (donorcheck.ini line 1): COM1: expected tcp:HOST:PORT",
       true},
      {"minutes in words",
       {"DONORCHECK_IDLE_MINUTES=ten"},
       "",
       "setting DONORCHECK_IDLE_MINUTES=\"ten\": not a number of minutes",
       false},
      {"a line of the file",
       {},
       "# ok\nidle minutes = 5\n",
       "donorcheck.ini line 2: \"idle minutes\" is no setting of the door",
       false},
      {"a line without =",
       {},
       "ports\n",
       "donorcheck.ini line 1: \"ports\" is not a setting (NAME = VALUE)",
       false},
      {"a section",
       {},
       "[node one]\nlog = x.log\n",
       "donorcheck.ini line 1: \"[node one]\" is not a section",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    WriteBoard(dir, 20, "Mira Quenby", 30);
    dir.Write("donorcheck.ini", c.ini);
    DoorOptions o;
    o.env = c.env;
    o.env.push_back("DONORCHECK_LOG=" + dir.At("door.log"));
    Door door(dir, o);
    if (!c.fatal) {
      RunAsDonor(door);
    } else {
      ExitStatus st = door.WaitExit(8000);
      ASSERT_TRUE(st.exited) << door.Describe();
      EXPECT_EQ(st.code, 0);
      EXPECT_TRUE(door.sysop().Contains("You need a FOSSIL DRIVER to run this DOOR!"))
          << door.Describe();
    }
    // After the door has ended, on the screen it left (the first rows of a long note
    // wrap at 80 columns).
    EXPECT_NE(Joined(door.sysop()).find(c.shown), std::string::npos) << door.Describe();
    const std::string log = dir.Read("door.log");
    EXPECT_EQ(CountOf(log, c.shown), 1u) << log;
    EXPECT_EQ(door.callerBytes().find("setting"), std::string::npos);
  }
}

// The caller on a pseudo-terminal the board made for the door (ENiGMA½'s stdio doors, its
// standard error too), with the port setting spelt wrong: the setting's line and the door's message
// are in the log, in that order, and on the screen of a watcher who attaches meanwhile; the caller
// gets none of it, nor the alarm's bells. The terminal is the caller's whether or not the
// refused entry named standard input/output: marks alone on DOOR32.SYS's comm type 0, or
// a /P the door cannot read.
TEST(SysopLog, SettingThatCannotBeReadNeverReachesTheCallersTerminal) {
  struct Case {
    const char* what;
    const char* shown;  // the setting as the watcher's screen shows it
    std::vector<std::string> env;
    const char* ini;
    std::vector<std::string> args;
    bool door32 = false;  // DOOR32.SYS, comm type 0: the caller on standard input/output
  } cases[] = {
      {"from the environment", "stdio,telnt", {"DONORCHECK_PORTS=*=stdio,telnt"}, ""},
      {"from donorcheck.ini", "stdio,telnt", {}, "ports = *=stdio,telnt\n"},
      {"marks alone, comm type 0", "*=,telnt", {"DONORCHECK_PORTS=*=,telnt"}, "", {}, true},
      {"marks alone on /P, comm type 0", "*=,telnt", {}, "", {"/P*=,telnt"}, true},
      {"an endpoint /P cannot name", "COM1=bogus", {}, "", {"/PCOM1=bogus"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    WriteBoard(dir, 20, "Mira Quenby", 30);
    if (c.door32) {
      dir.Write("KELVANE.CFG", ConfigFile("Example Board", "Alex Example", "DOOR32.SYS"));
      dir.Write("DOOR32.SYS",
                "0\r\n0\r\n57600\r\nTest Board 1.0\r\n12\r\nMira Quenby\r\n"
                "alias\r\n30\r\n60\r\n1\r\n1\r\n");
    }
    dir.Write("donorcheck.ini", c.ini);
    DoorOptions o;
    o.link = Link::kPty;
    o.linkIsControllingTerminal = true;
    o.sysopTerminal = false;
    o.stderrOnLink = true;
    o.env = c.env;
    o.args = c.args;
    o.env.push_back("DONORCHECK_LOG=" + dir.At("door.log"));
    Door door(dir, o);
    // The alarm's pause leaves time to attach.
    const std::string socket = dir.At(".console/node1.sock");
    for (int i = 0; i < 400 && access(socket.c_str(), F_OK) != 0 && door.Running(); ++i)
      door.Pump(5);
    ASSERT_EQ(access(socket.c_str(), F_OK), 0) << door.Describe();
    Watcher w(dir.At(".console"), {.args = {"1"}});
    EXPECT_TRUE(w.WaitScreen("You need a FOSSIL DRIVER to run this DOOR!")) << w.Describe();
    EXPECT_TRUE(w.screen().Contains(c.shown)) << w.Describe();
    ExitStatus st = door.WaitExit(5000);
    ASSERT_TRUE(st.exited) << door.Describe();
    EXPECT_EQ(st.code, 0);
    EXPECT_EQ(door.callerBytes().find("setting"), std::string::npos) << door.Describe();
    EXPECT_EQ(door.callerBytes().find("FOSSIL"), std::string::npos) << door.Describe();
    EXPECT_EQ(door.callerBytes().find('\a'), std::string::npos) << door.Describe();
    const std::string log = dir.Read("door.log");
    const size_t setting = log.find("setting ");
    ASSERT_NE(setting, std::string::npos) << log;
    EXPECT_NE(log.find("You need a FOSSIL DRIVER to run this DOOR!", setting), std::string::npos)
        << log;
  }
}

// The same setting typed by the sysop in his own shell, the door a job on his terminal:
// that terminal is his, not a caller's, so the door's message shows there.
TEST(SysopLog, SettingThatCannotBeReadShowsOnTheSysopsOwnTerminal) {
  Scratch dir;
  WriteBoard(dir, 20, "Mira Quenby", 30);
  DoorOptions o;
  o.link = Link::kNone;
  o.place = DoorOptions::Place::kShellJob;
  o.ports = "*=,telnt";
  o.env = {"DONORCHECK_LOG=" + dir.At("door.log")};
  Door door(dir, o);
  ExitStatus st = door.WaitExit(8000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_TRUE(door.sysop().Contains("You need a FOSSIL DRIVER to run this DOOR!"))
      << door.Describe();
  EXPECT_NE(Joined(door.sysop()).find("unknown mark \"telnt\""), std::string::npos)
      << door.Describe();
}

// A directory the door may not write: no log, one note on the sysop's screen; nothing on
// standard error.
TEST(SysopLog, ADirectoryThatCannotBeWrittenIsToldOnce) {
  Scratch dir;
  if (std::string why = OtherUserUnavailable(dir); !why.empty()) GTEST_SKIP() << why;
  WriteBoard(dir, 20, "Mira Quenby", 30);
  dir.OpenToAll();
  DoorOptions o;
  o.defaultLog = true;
  o.asNobody = true;
  o.link = Link::kSocket;
  o.env = {"DONORCHECK_CONSOLE=off"};
  // The scratch directory is open to all: make it read-only for the run.
  ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  Door door(dir, o);
  RunAsDonor(door);
  chmod(dir.path().c_str(), 0777);
  EXPECT_EQ(door.log(), "");
  EXPECT_EQ(CountOf(Joined(door.sysop()), dir.At("donorcheck.log") + " cannot be opened"), 1u)
      << door.Describe();
  EXPECT_FALSE(dir.Exists("donorcheck.log"));
}

// A two-line fatal message (a rate the door does not accept) stays whole on an 80x25
// terminal after the door has ended.
TEST(SysopLog, ATwoLineFatalMessageStaysOnTheScreen) {
  Scratch dir;
  WriteBoard(dir, 20, "Mira Quenby", 30);
  dir.Write("KELVANE.CFG", ConfigFile("Example Board", "Alex Example", "DOOR.SYS", "1200"));
  DoorOptions o;
  Door door(dir, o);
  ExitStatus st = door.WaitExit(8000);
  ASSERT_TRUE(st.exited);
  EXPECT_EQ(st.code, 1);
  int row = -1, col = -1, row2 = -1;
  ASSERT_TRUE(
      door.sysop().Find("BPS Rate in config file, \"KELVANE.CFG\", is not valid!", row, col))
      << door.Describe();
  EXPECT_GE(row, 0) << "scrolled away:\n" << door.Describe();
  ASSERT_TRUE(door.sysop().Find("Valid rates are: 2400", row2, col)) << door.Describe();
  EXPECT_EQ(row2, row + 1);
}

}  // namespace
