// Callers on the clients of today, over a socket, a pseudo-terminal and a telnet link:
// Enter sent as CR LF, Backspace sent as DEL, a terminal that does not home the cursor
// on a clear, and a UTF-8 terminal reading the door's art.
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <sstream>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

struct LinkCase {
  const char* name;
  Link link;
  const char* ports;
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class Callers : public testing::TestWithParam<LinkCase> {
 protected:
  DoorOptions Options(const char* marks = "") const {
    DoorOptions o;
    o.link = GetParam().link;
    o.ports = std::string(GetParam().ports) + marks;
    o.callerTelnet = o.ports.find("telnet") != std::string::npos;
    return o;
  }
};

// A donor's client sends Enter as CR LF: the CR answers "Press A Key!", the LF is not
// taken for the key that the thanks wait for. The thanks start at the top left, on a
// terminal that leaves the cursor where it was on a clear.
TEST_P(Callers, EnterAsCrLfAnswersOnePrompt) {
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 21);
  Door door(dir, Options());
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  door.SendCaller("\r\n");
  ASSERT_TRUE(door.WaitCaller("Press A Key For Example Board")) << door.Describe();
  door.Pump(700);
  EXPECT_TRUE(door.Running()) << "the LF of the Enter ended the thanks\n" << door.Describe();
  int row = -1, col = -1;
  ASSERT_TRUE(door.caller().Find("Your A Registered User", row, col));
  EXPECT_EQ(row, 0) << door.Describe();
  EXPECT_EQ(col, 0) << door.Describe();
  door.SendCaller("\r\n");
  ExitStatus st = door.WaitExit(3000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_EQ(st.code, 0);
}

// In a chat the caller's Backspace comes as DEL and rubs out on both screens.
TEST_P(Callers, ChatBackspaceSentAsDelErases) {
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 21);
  Door door(dir, Options());
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  ASSERT_TRUE(door.WaitSysop("Press A Key!")) << door.Describe();
  door.SendLocal(
      "\x1b"
      "c");  // ALT-C
  ASSERT_TRUE(door.WaitCaller("ALT-C quits")) << door.Describe();
  door.SendCaller("abc\x7f");
  door.Pump(200);
  door.SendCaller("d!");
  ASSERT_TRUE(door.WaitCaller("abd!")) << door.Describe();
  ASSERT_TRUE(door.WaitSysop("abd!")) << door.Describe();
  EXPECT_FALSE(door.caller().Contains("\u2302")) << door.Describe();
  EXPECT_FALSE(door.sysop().Contains("\u2302")) << door.Describe();
  EXPECT_FALSE(door.caller().Contains("abc")) << door.Describe();
  EXPECT_FALSE(door.sysop().Contains("abc")) << door.Describe();
}

std::string DemoScreen() {
  std::ifstream f(SOURCE_DIR "/demo/UNREG.ANS", std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A caller on a UTF-8 terminal sees the demo's screen file as the sysop does, cell by
// cell (the screen file keeps to what both kinds of screen agree on: lines shorter than
// the screen, moves inside the window).
TEST_P(Callers, Utf8TerminalShowsTheArtAsTheSysopSeesIt) {
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 20);
  const std::string art = DemoScreen();
  ASSERT_NE(art.find('\xC9'), std::string::npos) << "the demo's screen has box art";
  dir.Write("UNREG.ANS", art);
  DoorOptions o = Options(",utf8");
  o.callerUtf8 = true;
  Door door(dir, o);
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  door.SendCaller("x");
  ASSERT_TRUE(door.WaitCaller("Your an unregistered member!")) << door.Describe();
  ASSERT_TRUE(door.WaitSysop("Your an unregistered member!")) << door.Describe();
  door.Pump(200);  // the sysop's screen is drawn in frames
  EXPECT_TRUE(door.caller().Contains("\u2554\u2550\u2550")) << door.Describe();
  for (int r = 0; r < 24; ++r)
    EXPECT_EQ(door.caller().Row(r), door.sysop().Row(r)) << "row " << r << "\n" << door.Describe();
  // The upper half and the control glyphs leave as UTF-8, never as the PC's bytes.
  const std::string& raw = door.callerBytes();

  EXPECT_EQ(raw.find("\xC9\xCD"), std::string::npos);
}

// utf8=auto on a telnet link: a client whose terminal type says UTF-8 gets the art as
// UTF-8; one that names only its terminal ("XTERM") gets the PC's bytes.
TEST(CallersAuto, TerminalTypeChoosesTheTranslation) {
  for (bool saysUtf8 : {true, false}) {
    SCOPED_TRACE(saysUtf8 ? "xterm-utf8" : "XTERM");
    Scratch dir;
    WriteBoard(dir, 20, "John Public", 20);
    dir.Write("UNREG.ANS", DemoScreen());
    DoorOptions o;
    o.link = Link::kTcp;
    o.ports = "*=tcp:127.0.0.1:{port},telnet,utf8=auto";
    o.callerTelnet = true;
    o.callerUtf8 = saysUtf8;
    Door door(dir, o);
    ASSERT_TRUE(door.WaitCallerRaw(std::string("\xff\xfd\x18", 3))) << "DO TERMINAL-TYPE";
    const std::string name = saysUtf8 ? "xterm-utf8" : "XTERM";
    const std::string is = std::string("\xff\xfa\x18\x00", 4) + name + "\xff\xf0";
    door.SendCaller("\xff\xfb\x18" + is + is);
    ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
    door.SendCaller("x");
    ASSERT_TRUE(door.WaitCaller("Your an unregistered member!")) << door.Describe();
    const std::string& raw = door.callerBytes();
    EXPECT_EQ(raw.find("\u2554\u2550") != std::string::npos, saysUtf8);
    EXPECT_EQ(raw.find("\xC9\xCD") != std::string::npos, !saysUtf8);
    if (saysUtf8) {
      EXPECT_TRUE(door.caller().Contains("\u2554\u2550\u2550")) << door.Describe();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, Callers,
    testing::Values(LinkCase{"Socket", Link::kSocket, "*=stdio"},
                    LinkCase{"Pty", Link::kPty, "*=stdio"},
                    LinkCase{"Telnet", Link::kTcp, "*=tcp:127.0.0.1:{port},telnet"}),
    [](const testing::TestParamInfo<LinkCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace e2e
