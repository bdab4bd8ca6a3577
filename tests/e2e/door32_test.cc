// DOOR32.SYS as today's boards write it, on the real door: the link its comm type and
// handle name, the port-0 setting, and the session log in a file shared by nodes.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

std::string Door32Sys(int commType, int handle, std::string_view name, int level, int node = 1) {
  std::string s;
  for (std::string line :
       {std::to_string(commType), std::to_string(handle), std::string("57600"),
        std::string("Test Board 1.0"), std::string("12"), std::string(name), std::string("alias"),
        std::to_string(level), std::string("60"), std::string("1"), std::to_string(node)})
    s += line + "\r\n";
  return s;
}

void WriteDoor32Board(const Scratch& dir, int commType, int handle, int node = 1,
                      std::string_view name = "Mira Quenby") {
  dir.Write("KELVANE.CFG", ConfigFile("Example Board", "Alex Example", "DOOR32.SYS"));
  dir.Write("LEVEL.CFG", "20\r\n");
  dir.Write("DOOR32.SYS", Door32Sys(commType, handle, name, 30, node));
  dir.Write("UNREG.ANS", kUnregAns);
}

// The ways the drop file's link goes, each run to its end by the caller's keys.
TEST(Door32, TheLinkTheDropFileNames) {
  struct Case {
    const char* what;
    Link link;
    int commType, handle;
    std::string ports;
    const char* logLine;  // the log's line about the link
    bool telnet;          // the caller's side saw the telnet greeting
  } cases[] = {
      {"socket handle", Link::kInheritedFd, 2, kInheritedFd, "",
       "the caller's socket, descriptor 7", false},
      {"socket handle marked telnet", Link::kInheritedFd, 2, kInheritedFd,
       "*=fd:" + std::to_string(kInheritedFd) + ",telnet", "DONORCHECK_PORTS names the endpoint",
       true},
      {"terminal handle", Link::kPty, 1, 0, "", "the serial line on descriptor 0", false},
      {"stale handle", Link::kPty, 2, 42, "",
       "descriptor 42 is not open in the door, so the caller is on standard input/output", false},
      {"setting wins", Link::kPty, 2, 42, "COM1=stdio",
       "DONORCHECK_PORTS names the endpoint of COM1", false},
      {"comm type 0 on COM0's endpoint", Link::kPty, 0, 0, "COM0=stdio",
       "a remote run on COM0, as DONORCHECK_PORTS says", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    WriteDoor32Board(dir, c.commType, c.handle);
    DoorOptions o;
    o.link = c.link;
    o.ports = c.ports;
    Door door(dir, o);
    ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
    ASSERT_TRUE(door.WaitSysop("Press A Key!")) << door.Describe();
    EXPECT_EQ(!door.callerBytes().empty() && static_cast<uint8_t>(door.callerBytes()[0]) == 255,
              c.telnet);
    door.SendCaller("x");
    ASSERT_TRUE(door.WaitCaller("Press A Key For Example Board")) << door.Describe();
    door.SendCaller("\r");
    ExitStatus st = door.WaitExit(3000);
    ASSERT_TRUE(st.exited) << door.Describe();
    EXPECT_EQ(st.code, 0);
    EXPECT_EQ(CountOf(door.log(), "DOOR32.SYS: comm type "), 1u) << door.log();
    EXPECT_NE(door.log().find(c.logLine), std::string::npos) << door.log();
    EXPECT_NE(door.log().find("session end, caller \"Mira Quenby\", level 30, donor, normal"),
              std::string::npos)
        << door.log();
  }
}

// Comm type 0 is local only where the setting says so (COM0=none): the sysop's
// terminal is the console, the caller's terminal gets nothing.
TEST(Door32, CommTypeZeroIsLocalWithPortZeroNone) {
  Scratch dir;
  WriteDoor32Board(dir, 0, 0);
  DoorOptions o;
  o.link = Link::kPty;
  o.ports = "COM0=none";
  Door door(dir, o);
  ASSERT_TRUE(door.WaitSysop("Press A Key!")) << door.Describe();
  door.SendLocal("x");
  ASSERT_TRUE(door.WaitSysop("Press A Key For Example Board")) << door.Describe();
  door.SendLocal("\r");
  ExitStatus st = door.WaitExit(3000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(door.callerBytes().find("Press A Key"), std::string::npos) << door.callerBytes();
  EXPECT_NE(door.log().find("comm type 0, handle 0: a local run, as DONORCHECK_PORTS says"),
            std::string::npos)
      << door.log();
}

// /L stays local whatever the port-0 setting says.
TEST(Door32, LocalSwitchIgnoresThePortZeroSetting) {
  Scratch dir;
  WriteDoor32Board(dir, 2, 42);
  DoorOptions o;
  o.link = Link::kPty;
  o.ports = "COM0=stdio";
  o.args = {"/L"};
  Door door(dir, o);
  ASSERT_TRUE(door.WaitSysop("Enter your name")) << door.Describe();
  door.SendLocal("\r");
  ASSERT_TRUE(door.WaitSysop("Press A Key!")) << door.Describe();
  door.SendLocal("x\r");
  ExitStatus st = door.WaitExit(5000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_EQ(door.callerBytes().find("Press A Key"), std::string::npos);
}

// The line on the link comes before the message it explains, with a port setting or
// without: a link no caller can be on, a setting that cannot be read.
TEST(Door32, LinkLineComesBeforeWhatItExplains) {
  struct Case {
    const char* what;
    Link link;
    std::string ports;
    const char* linkLine;
    const char* message;  // what follows it
  } cases[] = {
      {"nobody on standard input", Link::kInheritedFd, "",
       "descriptor 99 is not open in the door, so the caller is on standard input/output",
       "No caller can be on the link"},
      {"a mark spelt wrong", Link::kSocket, "*=stdio,telnt",
       "DONORCHECK_PORTS names the endpoint of COM1", "You need a FOSSIL DRIVER to run this DOOR!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    WriteDoor32Board(dir, 2, 99);
    DoorOptions o;
    o.link = c.link;
    o.ports = c.ports;
    o.defaultLog = true;
    Door door(dir, o);
    ASSERT_TRUE(door.WaitExit(5000).exited) << door.Describe();
    const std::string log = dir.Read("donorcheck.log");
    const size_t link = log.find("DOOR32.SYS: comm type 2, handle 99: " + std::string(c.linkLine));
    const size_t message = log.find(c.message);
    ASSERT_NE(link, std::string::npos) << log;
    ASSERT_NE(message, std::string::npos) << log;
    EXPECT_LT(link, message) << log;
    EXPECT_EQ(CountOf(log, "DOOR32.SYS: comm type"), 1u) << log;
  }
}

// Two nodes append to one log at the same time; every line arrives whole, and a log that
// cannot be written is reported once on the sysop's screen and changes nothing else.
TEST(Door32, SessionLogFile) {
  Scratch logDir;
  const std::string log = logDir.At("sessions.log");
  Scratch a, b;
  WriteDoor32Board(a, 2, 99, 1);
  WriteDoor32Board(b, 2, 99, 2, "J\x81rgen M\x94ller\x1b[5m");  // the PC's characters
  DoorOptions o;
  o.link = Link::kPty;
  o.env = {"DONORCHECK_LOG=" + log};
  {
    Door one(a, o), two(b, o);
    ASSERT_TRUE(one.WaitCaller("Press A Key!")) << one.Describe();
    ASSERT_TRUE(two.WaitCaller("Press A Key!")) << two.Describe();
    one.SendCaller("x");
    two.SendCaller("x");
    ASSERT_TRUE(one.WaitCaller("Press A Key For")) << one.Describe();
    ASSERT_TRUE(two.WaitCaller("Press A Key For")) << two.Describe();
    one.SendCaller("\r");
    two.SendCaller("\r");
    EXPECT_TRUE(one.WaitExit(3000).exited);
    EXPECT_TRUE(two.WaitExit(3000).exited);
  }
  const std::string text = logDir.Read("sessions.log");
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  ASSERT_EQ(lines.size(), 6u) << text;  // per node: the link, the start, the end
  // The PC's characters arrive as their glyphs in UTF-8, control characters as ^X.
  for (auto [node, name] : {std::pair{1, "Mira Quenby"}, {2, "Jürgen Möller^[[5m"}}) {
    const std::string who = "donorcheck node " + std::to_string(node) + ": ";
    const std::string caller = "caller \"" + std::string(name) + "\", level 30, ";
    EXPECT_EQ(
        CountOf(text, who + "session start, " + caller +
                          "board \"Test Board 1.0\", PC bytes: the terminal answered column 3\n"),
        1u)
        << text;
    EXPECT_EQ(CountOf(text, who + "session end, " + caller + "donor, normal, 0:00:0"), 1u) << text;
  }
  // Each line starts with its date and time.
  for (const std::string& line : lines) {
    ASSERT_GE(line.size(), 20u);
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[13], ':');
    EXPECT_EQ(line[19], ' ');
  }

  Scratch c;
  WriteDoor32Board(c, 2, 99);
  o.env = {"DONORCHECK_LOG=" + logDir.At("missing/sessions.log")};
  Door door(c, o);
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  door.SendCaller("x");
  ASSERT_TRUE(door.WaitCaller("Press A Key For")) << door.Describe();
  door.SendCaller("\r");
  ExitStatus st = door.WaitExit(3000);
  ASSERT_TRUE(st.exited);
  EXPECT_EQ(st.code, 0);
  // Told once, on the sysop's screen that the door leaves; nothing goes elsewhere instead.
  EXPECT_EQ(CountOf(door.sysop().Dump(), "missing/sessions.log cannot be opened"), 1u)
      << door.Describe();
  EXPECT_EQ(door.log(), "");
}

// The board's log tells a caller who hangs up from a board that stops the door.
TEST(Door32, HangUpAndStopRequestInTheLog) {
  struct Case {
    const char* what;
    int signal;  // 0: the caller hangs up
    const char* ending;
  } cases[] = {
      {"hang-up", 0, "no decision, hang-up, "},
      {"SIGTERM", SIGTERM, "no decision, stop request, "},
      {"SIGHUP", SIGHUP, "no decision, hang-up, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    WriteDoor32Board(dir, 2, kInheritedFd);
    DoorOptions o;
    o.link = Link::kInheritedFd;
    Door door(dir, o);
    ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
    if (c.signal) {
      door.Signal(c.signal);
    } else {
      door.HangUp();
    }
    ExitStatus st = door.WaitExit(3000);
    ASSERT_TRUE(st.exited) << door.Describe();
    EXPECT_EQ(st.code, 0);
    EXPECT_NE(
        door.log().find("session end, caller \"Mira Quenby\", level 30, " + std::string(c.ending)),
        std::string::npos)
        << door.log();
  }
}

// Comm type 0 with a COM0 entry on /P that cannot be read: the link line says the entry
// names nothing the door can use, and the next line says why it was refused.
TEST(Door32, CommTypeZeroWithAPortZeroEntryThatCannotBeRead) {
  struct Case {
    const char* arg;
    const char* refusal;
  } cases[] = {
      {"/Pbogus", "COM0: cannot read the entry \"bogus\""},
      {"/PCOM0=bogus", "COM0: unknown endpoint \"bogus\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    Scratch dir;
    WriteDoor32Board(dir, 0, 0);
    DoorOptions o;
    o.link = Link::kPty;
    o.args = {c.arg};
    o.defaultLog = true;
    Door door(dir, o);
    ASSERT_TRUE(door.WaitExit(5000).exited) << door.Describe();
    const std::string log = dir.Read("donorcheck.log");
    EXPECT_EQ(log.find("a remote run on COM0"), std::string::npos) << log;
    const size_t link = log.find(
        "DOOR32.SYS: comm type 0, handle 0: a remote run, but /P (command line) names nothing "
        "the door can use for COM0\n");
    ASSERT_NE(link, std::string::npos) << log;
    const size_t next = log.find('\n', link) + 1;
    EXPECT_NE(log.find(c.refusal, next), std::string::npos) << log;
    EXPECT_LT(log.find(c.refusal, next), log.find('\n', next)) << "the very next line" << log;
  }
}

}  // namespace
}  // namespace e2e
