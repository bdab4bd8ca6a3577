// The caller's character set asked of his own terminal before the first screen, on the
// real door: a UTF-8 terminal answers column 2 and gets UTF-8, one that shows the PC's
// bytes answers column 3 and gets them, a client that never answers gets them after the
// bound; the answer never reaches the door as keys, split or late; a hang-up or a stop
// during the wait ends the door at once; marks given without an endpoint decide instead.
#include <gtest/gtest.h>
#include <signal.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

const std::string kProbe = "\r\xC3\xA2\x1b[6n";
const std::string kWipe = "\r\x1b[K";
const char kArtUtf8[] = "\u2554\u2550\u2550";  // the frame's corner and lines
const char kArtPc[] = "\xC9\xCD\xCD";
const char kNonDonorScreen[] = "Your an unregistered member!";

// A non-donor, so that the screen file with its frame is shown after the first key.
void WriteNonDonorBoard(const Scratch& dir) { WriteBoard(dir, 20, "John Public", 20); }

struct LinkCase {
  const char* name;
  Link link;
  const char* ports;
  bool utf8Terminal;
  bool linkIsControllingTerminal;  // the board made the pseudo-terminal for the door's session
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class Asked : public testing::TestWithParam<LinkCase> {};

// Nothing set: each kind of terminal says what it shows, and sees the frame as frame
// characters; the probe is wiped before anything else is drawn, and the log says why.
TEST_P(Asked, TheTerminalsAnswerChoosesWhatItIsSent) {
  const LinkCase& c = GetParam();
  Scratch dir;
  WriteNonDonorBoard(dir);
  DoorOptions o;
  o.link = c.link;
  o.ports = c.ports;
  o.callerTelnet = o.ports.find("telnet") != std::string::npos;
  o.callerUtf8 = c.utf8Terminal;
  o.linkIsControllingTerminal = c.linkIsControllingTerminal;
  Door door(dir, o);
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  door.SendCaller("x");
  ASSERT_TRUE(door.WaitCaller(kNonDonorScreen)) << door.Describe();
  EXPECT_TRUE(door.caller().Contains(kArtUtf8)) << door.Describe();
  const std::string& raw = door.callerBytes();
  EXPECT_EQ(raw.find(kArtPc) != std::string::npos, !c.utf8Terminal);
  const size_t probe = raw.find(kProbe);
  ASSERT_NE(probe, std::string::npos);
  EXPECT_EQ(raw.find(kWipe), probe + kProbe.size()) << "the probe wiped at once";
  EXPECT_EQ(CountOf(raw, kProbe), 1u);
  EXPECT_NE(door.log().find(c.utf8Terminal ? "UTF-8: the terminal answered column 2"
                                           : "PC bytes: the terminal answered column 3"),
            std::string::npos)
      << door.log();
}

INSTANTIATE_TEST_SUITE_P(Links, Asked,
                         testing::Values(LinkCase{"SocketUtf8", Link::kSocket, "", true, false},
                                         LinkCase{"SocketPc", Link::kSocket, "", false, false},
                                         LinkCase{"PtyUtf8", Link::kPty, "", true, false},
                                         LinkCase{"PtyPc", Link::kPty, "", false, false},
                                         LinkCase{"BoardsPtyUtf8", Link::kPty, "", true, true},
                                         LinkCase{"TelnetUtf8", Link::kTcp,
                                                  "*=tcp:127.0.0.1:{port},telnet", true, false},
                                         LinkCase{"TelnetPc", Link::kTcp,
                                                  "*=tcp:127.0.0.1:{port},telnet", false, false}),
                         [](const testing::TestParamInfo<LinkCase>& i) {
                           return std::string(i.param.name);
                         });

// A client that never answers gets the PC's bytes after about a second, and the key
// typed while the door waited answers the first prompt.
TEST(Unanswered, PcBytesAfterTheBoundWithTheKeysTypedMeanwhile) {
  Scratch dir;
  WriteNonDonorBoard(dir);
  DoorOptions o;
  o.callerAnswers = false;
  Door door(dir, o);
  ASSERT_TRUE(door.WaitCallerRaw(kProbe)) << door.Describe();
  door.SendCaller("x");
  ASSERT_TRUE(door.WaitCaller(kNonDonorScreen)) << door.Describe();
  EXPECT_NE(door.callerBytes().find(kArtPc), std::string::npos);
  EXPECT_NE(door.log().find("PC bytes: no answer in 1.0 s"), std::string::npos) << door.log();
}

// The terminal's answer is never a key: not when it comes in pieces, not when it comes
// after the door has stopped waiting (then it decides nothing). The door is still at its
// first prompt after it, and the caller's own key then answers that prompt.
TEST(Answer, NeverReachesTheDoorAsKeys) {
  struct Case {
    const char* what;
    bool late;  // sent once the first screen shows, past the bound
    std::vector<std::string> pieces;
    bool utf8;  // what the terminal is and says
  } cases[] = {
      {"split in time", false, {"\x1b[1;", "2R"}, true},
      {"split after ESC", false, {"\x1b", "[1;2R"}, true},
      {"late", true, {"\x1b[1;3R"}, false},
      {"late and split", true, {"\x1b[", "1;2R"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    WriteNonDonorBoard(dir);
    DoorOptions o;
    o.callerAnswers = false;
    o.callerUtf8 = c.utf8;
    Door door(dir, o);
    ASSERT_TRUE(door.WaitCallerRaw(kProbe)) << door.Describe();
    if (c.late) {
      ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
    }
    for (const std::string& piece : c.pieces) {
      door.SendCaller(piece);
      door.Pump(100);
    }
    ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
    door.Pump(500);
    EXPECT_FALSE(door.caller().Contains(kNonDonorScreen)) << "taken as a key\n" << door.Describe();
    door.SendCaller("x");
    ASSERT_TRUE(door.WaitCaller(kNonDonorScreen)) << door.Describe();
    EXPECT_TRUE(door.caller().Contains(kArtUtf8)) << door.Describe();
    EXPECT_NE(door.log().find(c.late ? "PC bytes: no answer in 1.0 s"
                                     : "UTF-8: the terminal answered column 2"),
              std::string::npos)
        << door.log();
  }
}

// While an answer may still come, an ESC alone waits for what may follow it; with nothing
// after it, it is the caller's key a moment later.
TEST(Answer, AnEscAloneIsAKeyAMomentLater) {
  Scratch dir;
  WriteNonDonorBoard(dir);
  DoorOptions o;
  o.callerAnswers = false;
  Door door(dir, o);
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  door.SendCaller("\x1b");
  EXPECT_TRUE(door.WaitCaller(kNonDonorScreen, 3000)) << door.Describe();
}

// A hang-up or a stop request while the door waits for the answer ends it at once, on a
// socket, a board's pseudo-terminal and a telnet link alike.
TEST(Wait, AHangUpOrAStopEndsTheDoorAtOnce) {
  const LinkCase links[] = {{"socket", Link::kSocket, "", false, false},
                            {"pty", Link::kPty, "", false, false},
                            {"board's pty", Link::kPty, "", false, true},
                            {"telnet", Link::kTcp, "*=tcp:127.0.0.1:{port},telnet", false, false}};
  for (const LinkCase& link : links)
    for (bool hangUp : {true, false}) {
      SCOPED_TRACE(std::string(link.name) + (hangUp ? ", hang-up" : ", SIGTERM"));
      Scratch dir;
      WriteNonDonorBoard(dir);
      DoorOptions o;
      o.link = link.link;
      o.ports = link.ports;
      o.callerTelnet = *link.ports != 0;
      o.linkIsControllingTerminal = link.linkIsControllingTerminal;
      o.callerAnswers = false;
      Door door(dir, o);
      ASSERT_TRUE(door.WaitCallerRaw(kProbe)) << door.Describe();
      door.Mark();
      if (hangUp)
        door.HangUp();
      else
        door.Signal(SIGTERM);
      ExitStatus st = door.WaitExit(3000);
      ASSERT_TRUE(st.exited) << door.Describe();
      EXPECT_EQ(st.code, 0);
      EXPECT_LT(st.seconds, 0.5) << door.Describe();
      EXPECT_NE(door.log().find(hangUp ? ", hang-up, " : ", stop request, "), std::string::npos)
          << door.log();
    }
}

// Marks without an endpoint, from the environment or donorcheck.ini, go on the link the
// drop file names (here DOOR32.SYS's socket handle): the character set they force is
// used without asking.
TEST(MarksWithoutEndpoint, ForceTheCharacterSetOnTheDropFilesLink) {
  struct Case {
    const char* what;
    const char* ports;  // in the environment
    const char* ini;    // donorcheck.ini
    const char* arg;    // on the command line
    bool utf8;
    const char* why;
  } cases[] = {
      {"utf8 in the environment", "*=,utf8", "", "", true, "UTF-8: the utf8 mark"},
      {"cp437 in donorcheck.ini", "", "ports = COM1=, cp437\n", "", false,
       "PC bytes: the cp437 mark"},
      {"cp437 on the command line over utf8 in the file", "", "ports = *=,utf8\n", "/P*=,cp437",
       false, "PC bytes: the cp437 mark"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    WriteNonDonorBoard(dir);
    dir.Write("KELVANE.CFG", ConfigFile("Example Board", "Alex Example", "DOOR32.SYS"));
    dir.Write("DOOR32.SYS",
              "2\r\n" + std::to_string(kInheritedFd) +
                  "\r\n38400\r\nBoard\r\n1\r\nJohn Public\r\n\r\n20\r\n60\r\n1\r\n1\r\n");
    if (*c.ini) dir.Write("donorcheck.ini", c.ini);
    DoorOptions o;
    o.link = Link::kInheritedFd;
    o.ports = c.ports;
    if (*c.arg) o.args = {c.arg};
    o.callerUtf8 = c.utf8;
    o.callerAnswers = false;  // an answer would decide otherwise: none is asked for
    Door door(dir, o);
    ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
    door.SendCaller("x");
    ASSERT_TRUE(door.WaitCaller(kNonDonorScreen)) << door.Describe();
    EXPECT_TRUE(door.caller().Contains(kArtUtf8)) << door.Describe();
    EXPECT_EQ(door.callerBytes().find(kProbe), std::string::npos);
    EXPECT_NE(door.log().find("the caller's socket, descriptor 7"), std::string::npos)
        << door.log();
    EXPECT_NE(door.log().find(c.why), std::string::npos) << door.log();
  }
}

}  // namespace
}  // namespace e2e
