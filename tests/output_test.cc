#include <gtest/gtest.h>

#include <string>

#include "door/ansi.h"
#include "door/output.h"
#include "door/session.h"
#include "platform/pc/console.h"
#include "tests/sim/sim.h"

namespace {

// A fresh remote or local run with the door's window of rows 1-24, as start-up leaves it.
struct OutputTest : ::testing::Test {
  sim::Machine m;
  void Start(bool local, bool ansi) {
    m = sim::Machine{};
    sim::Attach(m);
    Ansi.ansiFg = 15;
    Session.localMode = local;
    Session.ansiEnabled = ansi;
    Session.lineCount = 1;
    ConsoleWindow(1, 1, 80, 24);
  }
};

TEST_F(OutputTest, SetColorsSendsForegroundThenBackground) {
  Start(false, true);
  SetColors(14, 1);
  EXPECT_EQ(m.sent, "\x1b[1;33m\x1b[44m");
  EXPECT_EQ(ConsoleAttr(), 14 + 16 * 1);
  EXPECT_EQ(Session.currentFg, 14);
  EXPECT_EQ(Session.currentBg, 1);
}

TEST_F(OutputTest, ColourTables) {
  const char* fg[16] = {"0;30", "0;34", "0;32", "0;36", "0;31", "0;35", "0;33", "0;37",
                        "1;30", "1;34", "1;32", "1;36", "1;31", "1;35", "1;33", "1;37"};
  const char* bg[8] = {"40", "44", "42", "46", "41", "45", "43", "47"};
  Start(false, true);
  for (int c = 0; c < 16; ++c) {
    m.sent.clear();
    SetFg(static_cast<uint8_t>(c));
    EXPECT_EQ(m.sent, std::string("\x1b[") + fg[c] + "m") << c;
    EXPECT_EQ(ConsoleAttr() & 0x0F, c);
  }
  for (int c = 0; c < 8; ++c) {
    m.sent.clear();
    SetBg(static_cast<uint8_t>(c));
    EXPECT_EQ(m.sent, std::string("\x1b[") + bg[c] + "m") << c;
    EXPECT_EQ((ConsoleAttr() >> 4) & 7, c);
  }
  // The caller's reset returns its background to the default; the local one stays.
  SetBg(2);
  SetFg(4);
  EXPECT_EQ(ConsoleAttr(), 4 + 16 * 2);
}

TEST_F(OutputTest, LocalModeSendsNothing) {
  Start(true, true);
  DoorWrite("abc");
  DoorWriteLn("line");
  DoorNewLine();
  DoorWriteRainbow("rainbow");
  DoorClearEol();
  SetColors(14, 1);
  DoorClearScreen();
  EXPECT_EQ(m.sent, "");
  EXPECT_TRUE(m.fossil.empty());
  EXPECT_EQ(ConsoleAttr(), 14 + 16);  // the local side still took the colours
}

TEST_F(OutputTest, AnsiOffRules) {
  Start(false, false);
  DoorWrite("\x1b[2JX");  // shown as it is, not interpreted
  EXPECT_EQ(sim::CharAt(1, 1), 27);
  EXPECT_EQ(sim::ScreenRow(1).substr(1, 4), "[2JX");
  Session.currentFg = 3;
  Session.currentBg = 2;
  m.sent.clear();
  SetColors(14, 1);
  SetFg(4);
  EXPECT_EQ(m.sent, "");
  EXPECT_EQ(ConsoleAttr(), 7);
  EXPECT_EQ(Session.currentFg, 3);
  EXPECT_EQ(Session.currentBg, 2);

  // The screen clear becomes one empty line and leaves the screen alone.
  DoorClearScreen();
  EXPECT_EQ(m.sent, "\r\n");
  EXPECT_EQ(Session.lineCount, 2);
  EXPECT_EQ(sim::ScreenRow(1).substr(0, 5), "\x1b[2JX");
  EXPECT_EQ(ConsoleWhereY(), 2);

  // Clear to the end of the line still acts locally and sends nothing.
  ConsoleGotoXY(3, 1);
  m.sent.clear();
  DoorClearEol();
  EXPECT_EQ(m.sent, "");
  EXPECT_EQ(sim::ScreenRow(1).substr(0, 5), "\x1b[   ");
}

TEST_F(OutputTest, ClearScreenWithAnsi) {
  Start(false, true);
  DoorWrite("hello");
  DoorWriteLn("x");
  m.sent.clear();
  SetBg(1);
  m.sent.clear();
  DoorClearScreen();
  EXPECT_EQ(m.sent, "\x1b[2J\x1b[H");
  EXPECT_EQ(sim::ScreenRow(1), std::string(80, ' '));
  EXPECT_EQ(sim::AttrAt(1, 1), 7 + 16);
  EXPECT_EQ(ConsoleWhereX(), 1);
  EXPECT_EQ(ConsoleWhereY(), 1);
  EXPECT_EQ(Session.lineCount, 1);
  m.sent.clear();
  DoorClearEol();
  EXPECT_EQ(m.sent, "\x1b[K");
}

TEST_F(OutputTest, WriteGoesToPortThenInterpreter) {
  Start(false, true);
  DoorWrite("\x1b[1;33mHi");
  EXPECT_EQ(m.sent, "\x1b[1;33mHi");
  EXPECT_EQ(sim::ScreenRow(1).substr(0, 3), "Hi ");
  EXPECT_EQ(sim::AttrAt(1, 1), 14);
  DoorWriteLn("!");
  EXPECT_EQ(m.sent, "\x1b[1;33mHi!\r\n");
  EXPECT_EQ(ConsoleWhereX(), 1);
  EXPECT_EQ(ConsoleWhereY(), 2);
  EXPECT_EQ(Session.lineCount, 2);
  DoorWrite("");
  EXPECT_EQ(m.sent, "\x1b[1;33mHi!\r\n");
}

TEST_F(OutputTest, TwentyThirdLineResetsLineCount) {
  Start(false, true);
  DoorClearScreen();
  for (int i = 1; i <= 22; ++i) {
    if (i % 2) DoorWriteLn("x"); else DoorNewLine();
    EXPECT_EQ(Session.lineCount, i + 1);
  }
  DoorNewLine();
  EXPECT_EQ(Session.lineCount, 1);
  DoorWrite("\r\n\r\n");  // a raw line end is not counted
  EXPECT_EQ(Session.lineCount, 1);
}

TEST_F(OutputTest, AutoPauseAtTheTwentyThirdLine) {
  Start(false, true);
  Session.autoPause = true;
  m.CallerSends(0, "k");
  for (int i = 0; i < 22; ++i) DoorWriteLn("x");
  EXPECT_EQ(m.sent.find("Paused"), std::string::npos);
  DoorWriteLn("x");
  size_t lineEnd = m.sent.rfind("x\r\n");
  size_t prompt = m.sent.find("Paused");
  ASSERT_NE(prompt, std::string::npos);
  EXPECT_LT(lineEnd, prompt);  // the pause follows that line's CR LF
  EXPECT_EQ(Session.lineCount, 1);
}

// A line end always follows the text, whatever its length (254 and 255 included).
TEST_F(OutputTest, LongLinesStillEndTheLine) {
  for (bool ansi : {true, false}) {
    for (int len : {253, 254, 255}) {
      Start(false, ansi);
      std::string text(len, 'a');
      text[len - 1] = 'z';
      DoorWriteLn(Text(text));
      EXPECT_EQ(m.sent, text + "\r\n") << len << " ansi " << ansi;
      // 255 characters fill three full rows and 15 of the fourth; the cursor is on the
      // line after the last one.
      int rows = (len + 79) / 80;
      EXPECT_EQ(ConsoleWhereX(), 1) << len;
      EXPECT_EQ(ConsoleWhereY(), rows + 1) << len;
      EXPECT_EQ(Session.lineCount, 2);
    }
  }
}

TEST_F(OutputTest, RainbowColoursEachCharacterFromTheClock) {
  Start(false, true);
  m.startTime = {10, 11, 12, 13};
  const std::string text(200, '*');
  DoorWriteRainbow(Text(text));
  std::string first = m.sent;
  // 200 characters, each after its own foreground sequence.
  int counts[16] = {};
  size_t pos = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(first.compare(pos, 2, "\x1b["), 0);
    std::string seq = first.substr(pos, 7);
    int fg = -1;
    for (int c = 0; c < 16; ++c) {
      const char* bold = c >= 8 ? "1" : "0";
      static const char digit[8] = {'0', '4', '2', '6', '1', '5', '3', '7'};
      if (seq == std::string("\x1b[") + bold + ";3" + digit[c & 7] + "m") fg = c;
    }
    ASSERT_GE(fg, 1) << seq;
    ASSERT_LE(fg, 14);
    ++counts[fg];
    EXPECT_EQ(first[pos + 7], '*');
    EXPECT_EQ(sim::AttrAt(i % 80 + 1, i / 80 + 1), fg) << i;
    pos += 8;
  }
  EXPECT_EQ(pos, first.size());
  for (int c = 1; c <= 14; ++c) EXPECT_GT(counts[c], 0) << c;  // spread over all 14
  EXPECT_EQ(Session.lineCount, 1);

  // Within the same tick the sequence repeats; a later tick gives another.
  m.sent.clear();
  DoorWriteRainbow(Text(text));
  EXPECT_EQ(m.sent, first);
  m.sent.clear();
  Delay(10);
  DoorWriteRainbow(Text(text));
  EXPECT_NE(m.sent, first);

  // The empty text sends nothing and changes no colour.
  m.sent.clear();
  uint8_t fg = Session.currentFg;
  DoorWriteRainbow("");
  EXPECT_EQ(m.sent, "");
  EXPECT_EQ(Session.currentFg, fg);
}

TEST_F(OutputTest, RainbowWithAnsiOffIsPlainText) {
  Start(false, false);
  DoorWriteRainbow("abc");
  EXPECT_EQ(m.sent, "abc");
  EXPECT_EQ(sim::AttrAt(1, 1), 7);
  EXPECT_EQ(m.FossilFunctions(), "01 01 01");
}

}  // namespace
