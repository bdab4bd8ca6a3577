// How real boards hand the caller over, reproduced on the real door: a relay socket of
// decoded bytes, DOOR32.SYS comm type 0 on a pseudo-terminal (with the board's own client
// socket open beside it, or not) and on the client's raw telnet socket with /dev/null and
// a log file for standard input and output; the board's or the kernel's SIGHUP; a run
// with nobody at either end; DOOR32.SYS handles that name no descriptor of the board's.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

void WriteDoor32Board(const Scratch& dir, int commType, std::string_view handle) {
  dir.Write("KELVANE.CFG", ConfigFile("Example Board", "Alex Example", "DOOR32.SYS"));
  dir.Write("LEVEL.CFG", "20\r\n");
  dir.Write("DOOR32.SYS", Door32Sys(commType, handle));
  dir.Write("UNREG.ANS", kUnregAns);
}

bool HasLine(const Door& door, std::string_view text) {
  return door.log().find(text) != std::string::npos;
}

// The sysop's status line never reaches the caller.
void ExpectNoStatusLine(Door& door) {
  EXPECT_FALSE(door.caller().Contains("Time Left:")) << door.Describe();
  EXPECT_FALSE(door.caller().Contains("ALT-C to Chat")) << door.Describe();
}

// Synchronet's socket: DOOR32.SYS comm type 2 and a relay of decoded bytes at the handle,
// or the same socket named by an unmarked fd: entry. No negotiation reaches the caller,
// and a 0xFF the caller types is a key.
TEST(Handover, RelaySocketOfDecodedBytes) {
  struct Case {
    const char* what;
    const char* ports;
    const char* note;
  } cases[] = {
      {"DOOR32.SYS alone", "", "comm type 2, handle 7: the caller's socket, descriptor 7"},
      {"fd: with no mark", "*=fd:{fd}", "DONORCHECK_PORTS names the endpoint of COM1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    WriteDoor32Board(dir, 2, std::to_string(kInheritedFd));
    DoorOptions o;
    o.link = Link::kInheritedFd;
    o.ports = c.ports;
    Door door(dir, o);
    ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
    EXPECT_EQ(door.callerBytes().find('\xff'), std::string::npos) << door.Describe();
    door.SendCaller("\xff");
    ASSERT_TRUE(door.WaitCaller("Press A Key For Example Board")) << door.Describe();
    door.SendCaller("\r");
    ExitStatus st = door.WaitExit(3000);
    ASSERT_TRUE(st.exited) << door.Describe();
    EXPECT_EQ(st.code, 0);
    EXPECT_EQ(door.callerBytes().find('\xff'), std::string::npos) << door.Describe();
    EXPECT_TRUE(HasLine(door, c.note)) << door.log();
  }
}

// Comm type 0 with the caller on a pseudo-terminal that is the door's controlling
// terminal: Synchronet's Standard I/O (handle -1), WWIV's STDIO mode and Envy (the
// board's own client socket open in the door, read by the board). A remote run: the
// caller's screen holds only the door's output, and an Enter relayed as CR NUL is one key.
TEST(Handover, CommTypeZeroOnAPseudoTerminal) {
  struct Case {
    const char* what;
    const char* handle;
    bool boardSocket;
    DoorOptions::Place place;
  } cases[] = {
      {"Synchronet Standard I/O", "-1", false, DoorOptions::Place::kLeader},
      {"WWIV STDIO, Envy", "7", true, DoorOptions::Place::kLeader},
      // WWIV's bash -c, Envy's script: the door their child, in the session made for it.
      {"under the board's shell", "7", true, DoorOptions::Place::kSessionChild},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    WriteDoor32Board(dir, 0, c.handle);
    DoorOptions o;
    o.link = Link::kPty;
    o.linkIsControllingTerminal = true;
    o.sysopTerminal = false;
    o.boardSocketToo = c.boardSocket;
    o.place = c.place;
    Door door(dir, o);
    ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
    door.Pump(200);
    ExpectNoStatusLine(door);
    door.SendCaller(std::string("\r\0", 2));
    ASSERT_TRUE(door.WaitCaller("Press A Key For Example Board")) << door.Describe();
    // The NUL of that Enter did not answer the last prompt.
    door.Pump(500);
    ASSERT_TRUE(door.Running()) << door.Describe();
    door.SendCaller("x");
    ExitStatus st = door.WaitExit(3000);
    ASSERT_TRUE(st.exited) << door.Describe();
    EXPECT_EQ(st.code, 0);
    ExpectNoStatusLine(door);
    EXPECT_TRUE(HasLine(door, std::string("comm type 0, handle ") + c.handle +
                                  ": the board handed the caller over on standard input/output"))
        << door.log();
    EXPECT_TRUE(HasLine(door, "donor, normal")) << door.log();
    if (c.boardSocket) {
      // The board's socket is the board's: the door wrote nothing to it.
      char b;
      EXPECT_LE(recv(door.boardSocket(), &b, 1, MSG_DONTWAIT), 0);
    }
  }
}

// WWIV's "DOOR32 (Socket)": no pseudo-terminal, standard input /dev/null, standard output
// the board's log, and the client's raw telnet stream at the handle (comm type 0), which
// the board has negotiated. The door sends no negotiation, decodes what the client sends,
// and a hang-up frees the node at once.
TEST(Handover, CommTypeZeroWithTheCallersTelnetStreamOnTheHandle) {
  for (bool hangUp : {false, true}) {
    SCOPED_TRACE(hangUp ? "the caller hangs up" : "the caller answers");
    Scratch dir;
    WriteDoor32Board(dir, 0, std::to_string(kInheritedFd));
    DoorOptions o;
    o.link = Link::kInheritedFd;
    o.stdoutFile = dir.At("board.log");
    o.sysopTerminal = false;
    o.callerTelnet = true;
    Door door(dir, o);
    ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
    EXPECT_EQ(door.callerBytes().find('\xff'), std::string::npos) << door.Describe();
    if (hangUp) {
      door.Mark();
      door.HangUp();
      ExitStatus st = door.WaitExit(3000);
      ASSERT_TRUE(st.exited) << door.Describe();
      EXPECT_LT(st.seconds, 1.5);
      EXPECT_EQ(st.code, 0);
      EXPECT_TRUE(HasLine(door, "no decision, hang-up")) << door.log();
      continue;
    }
    // A window-size report (a telnet client's own) around a key: decoded, refused once.
    door.SendCaller(
        "\xff\xfb\x1f"
        "x");
    ASSERT_TRUE(door.WaitCaller("Press A Key For Example Board")) << door.Describe();
    ASSERT_TRUE(door.WaitCallerRaw("\xff\xfe\x1f")) << door.Describe();
    door.SendCaller(std::string("\r\0", 2));
    ExitStatus st = door.WaitExit(3000);
    ASSERT_TRUE(st.exited) << door.Describe();
    EXPECT_EQ(st.code, 0);
    EXPECT_TRUE(HasLine(door,
                        "comm type 0, handle 7: standard input is a device that is not a "
                        "terminal, standard output a regular file: the caller's socket, "
                        "descriptor 7"))
        << door.log();
    EXPECT_EQ(dir.Read("board.log").find("Press A Key"), std::string::npos);
  }
}

// A SIGHUP is a hang-up, whether the board sends it (Synchronet's Standard I/O) or the
// kernel does when the board closes the door's terminal (Envy, WWIV); SIGTERM is the
// board stopping the door.
TEST(Handover, SigHupIsAHangUp) {
  struct Case {
    const char* what;
    int signal;  // 0: the board closes the terminal
    const char* ending;
  } cases[] = {
      {"the kernel's, the terminal closed", 0, "no decision, hang-up, "},
      {"the board's, the terminal closed first", SIGHUP, "no decision, hang-up, "},
      {"the board's SIGTERM", SIGTERM, "no decision, stop request, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    WriteBoard(dir, 20, "Mira Quenby", 10);
    DoorOptions o;
    o.link = Link::kPty;
    o.linkIsControllingTerminal = true;
    o.sysopTerminal = false;
    Door door(dir, o);
    ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
    door.Mark();
    if (c.signal == SIGTERM) {
      door.Signal(SIGTERM);
    } else {
      door.HangUp();
      if (c.signal) door.Signal(c.signal);
    }
    ExitStatus st = door.WaitExit(3000);
    ASSERT_TRUE(st.exited) << door.Describe();
    EXPECT_LT(st.seconds, 1.5);
    EXPECT_EQ(st.code, 0);
    EXPECT_TRUE(HasLine(door, c.ending)) << door.log();
  }
}

// Nobody at either end: no keyboard for a local run (standard input /dev/null, no
// controlling terminal), or a link on a device no caller can be on. The door ends at
// once with exit code 1 and says why on standard error and in the session log, with the
// log where it goes when nothing is set.
TEST(Handover, NobodyAtEitherEndEndsAtOnce) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string_view port;  // DOOR.SYS line 1
    const char* why;
  } cases[] = {
      {"/L without a keyboard",
       {"/L"},
       "COM1:",
       "No keyboard for a local run: standard input is not a terminal and there is no "
       "controlling terminal"},
      {"a local DOOR.SYS without a keyboard",
       {},
       "COM0:",
       "No keyboard for a local run: standard input is not a terminal and there is no "
       "controlling terminal"},
      {"a remote run on /dev/null",
       {},
       "COM1:",
       "No caller can be on the link: standard input is a device that is not a terminal "
       "(/dev/null), which delivers neither a key nor a hang-up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    WriteBoard(dir, 20, "Mira Quenby", 10);
    dir.Write("DOOR.SYS", DoorSys("Mira Quenby", 10, 60, c.port));
    DoorOptions o;
    o.link = Link::kInheritedFd;  // standard input and output /dev/null
    o.sysopTerminal = false;
    o.defaultLog = true;
    o.args = c.args;
    Door door(dir, o);
    door.Mark();
    ExitStatus st = door.WaitExit(3000);
    ASSERT_TRUE(st.exited) << door.Describe();
    EXPECT_LT(st.seconds, 1.5);
    EXPECT_EQ(st.code, 1);
    EXPECT_EQ(CountOf(door.log(), c.why), 1u) << door.log();  // standard error: the reason
    const std::string log = dir.Read("donorcheck.log");
    EXPECT_EQ(CountOf(log, c.why), 2u) << log;  // the line, and the end's
    EXPECT_NE(log.find("no decision, fatal message"), std::string::npos) << log;
  }
}

// A DOOR32.SYS handle names a descriptor only as a whole number in range, inherited from
// the board: text and numbers past the range are no descriptor (the caller stays on
// standard input/output, here a socket, with no greeting), and neither is one the door
// opened itself (its controlling terminal). The log quotes what the file said.
TEST(Handover, BadDoor32Handles) {
  struct Case {
    const char* what;
    int commType;
    const char* handle;
    Link link;
    const char* note;
  } cases[] = {
      {"past 32 bits", 2, "2147483648", Link::kSocket,
       "handle \"2147483648\": the handle is not open in the door"},
      {"wraps to 5", 2, "4294967301", Link::kSocket,
       "handle \"4294967301\": the handle is not open in the door"},
      {"text", 2, "\x1b[31mabc", Link::kSocket,
       "handle \"^[[31mabc\": the handle is not open in the door"},
      {"the door's own terminal", 1, "3", Link::kPty,
       "handle 3: descriptor 3 is not open in the door, so the caller is on standard "
       "input/output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    WriteDoor32Board(dir, c.commType, c.handle);
    DoorOptions o;
    o.link = c.link;
    Door door(dir, o);
    ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
    EXPECT_EQ(door.callerBytes().find('\xff'), std::string::npos) << door.Describe();
    door.SendCaller("x");
    ASSERT_TRUE(door.WaitCaller("Press A Key For Example Board")) << door.Describe();
    door.SendCaller("\r");
    ExitStatus st = door.WaitExit(3000);
    ASSERT_TRUE(st.exited) << door.Describe();
    EXPECT_EQ(st.code, 0);
    EXPECT_TRUE(HasLine(door, c.note)) << door.log();
    EXPECT_EQ(door.log().find('\x1b'), std::string::npos) << door.log();
  }
}

}  // namespace
}  // namespace e2e
