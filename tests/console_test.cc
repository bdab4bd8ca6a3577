/*
 * Exercises the text console through its own calls and reads the result back from the simulated
 * screen. The console keeps a window, a cursor and a current attribute between calls, so each step
 * in a test builds on the ones before it. Cursor positions count from the window's top-left
 * corner, while sim::CharAt, AttrAt and ScreenRow count from the screen's. The break tests use
 * sim::Run instead of the fixture because a break ends the program.
 */
#include <gtest/gtest.h>

#include "platform/pc/console.h"
#include "tests/sim/sim.h"

namespace {

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::Attach(m_); }
  sim::Machine m_;
};

TEST_F(ConsoleTest, ControlCharactersAndGlyphs) {
  ConsoleWrite(Text("abc"));
  EXPECT_EQ(ConsoleWhereX(), 4);
  ConsoleWrite(13);
  EXPECT_EQ(ConsoleWhereX(), 1);
  ConsoleWrite(10);  // down one row, same column
  EXPECT_EQ(ConsoleWhereY(), 2);
  EXPECT_EQ(ConsoleWhereX(), 1);
  ConsoleWrite(Text("xy"));
  ConsoleWrite(8);
  ConsoleWrite(8);
  ConsoleWrite(8);  // not past column 1, nothing erased
  EXPECT_EQ(ConsoleWhereX(), 1);
  EXPECT_EQ(sim::ScreenRow(2).substr(0, 2), "xy");
  ConsoleWrite(7);
  EXPECT_EQ(m_.beeps, 1);
  EXPECT_EQ(ConsoleWhereX(), 1);
  // TAB, ESC and FF are glyphs here.
  ConsoleWrite(Text("\t\x1b\x0c"));
  EXPECT_EQ(sim::CharAt(1, 2), 9);
  EXPECT_EQ(sim::CharAt(2, 2), 27);
  EXPECT_EQ(sim::CharAt(3, 2), 12);
}

TEST_F(ConsoleTest, WrapsAtOnceAndScrollsInsideTheWindow) {
  ConsoleWindow(1, 1, 80, 24);
  ConsoleSetFg(14);
  ConsoleSetBg(1);
  ConsoleGotoXY(80, 24);
  ConsoleWrite('Z');  // the last cell: the cursor wraps at once and the window scrolls
  EXPECT_EQ(ConsoleWhereX(), 1);
  EXPECT_EQ(ConsoleWhereY(), 24);
  EXPECT_EQ(sim::CharAt(80, 23), 'Z');
  EXPECT_EQ(sim::CharAt(80, 24), ' ');
  // Background 1 in the high half and foreground 14 in the low half make 0x1E.
  EXPECT_EQ(sim::AttrAt(1, 24), 0x1E);  // new row blank in the current attribute
  EXPECT_EQ(sim::AttrAt(1, 25), 0x07);  // row 25 is outside the window and untouched
}

// A window with a zero, reversed or off-screen edge is ignored as a whole: both the old window and
// the cursor stay as they were.
TEST_F(ConsoleTest, WindowAndGotoValidation) {
  struct Case {
    uint8_t x1, y1, x2, y2;
    bool taken;
  } cases[] = {
      {1, 1, 80, 24, true}, {5, 3, 10, 8, true}, {0, 1, 80, 24, false}, {1, 0, 80, 24, false},
      {10, 1, 9, 24, false}, {1, 5, 80, 4, false}, {1, 1, 81, 24, false}, {1, 1, 80, 26, false},
  };
  for (const Case& c : cases) {
    ConsoleWindow(1, 1, 80, 25);
    // Away from the corner, so that an accepted window (cursor back to 1) can be told from a
    // refused one (still 3).
    ConsoleGotoXY(3, 3);
    ConsoleWindow(c.x1, c.y1, c.x2, c.y2);
    ConsoleWindowRect w = ConsoleCurrentWindow();
    if (c.taken) {
      EXPECT_EQ(w.x1, c.x1);
      EXPECT_EQ(w.y2, c.y2);
      EXPECT_EQ(ConsoleWhereX(), 1);  // cursor to the new window's top-left
      EXPECT_EQ(ConsoleWhereY(), 1);
    } else {
      EXPECT_EQ(w.x2, 80);
      EXPECT_EQ(w.y2, 25);
      EXPECT_EQ(ConsoleWhereX(), 3);
    }
  }
  // Columns 5 to 10 and rows 3 to 8 make a window of 6 by 6, so (6, 6) is its last cell and 0 or 7
  // is outside. Such a move is dropped, not clamped to the edge.
  ConsoleWindow(5, 3, 10, 8);
  ConsoleGotoXY(6, 6);
  EXPECT_EQ(ConsoleWhereX(), 6);
  for (auto [col, row] : {std::pair{0, 1}, {1, 0}, {7, 1}, {1, 7}}) {
    ConsoleGotoXY(static_cast<uint8_t>(col), static_cast<uint8_t>(row));
    EXPECT_EQ(ConsoleWhereX(), 6);
    EXPECT_EQ(ConsoleWhereY(), 6);
  }
}

TEST_F(ConsoleTest, ClearAndClearEolStayInTheWindow) {
  for (int r = 1; r <= 25; ++r) {
    ConsoleGotoXY(1, static_cast<uint8_t>(r));
    // One short of the full width: an 80th character would wrap the cursor, and on row 25 that
    // would scroll the screen.
    ConsoleWrite(Text(std::string(79, '#')));
  }
  ConsoleWindow(11, 5, 20, 6);
  ConsoleSetBg(4);
  ConsoleGotoXY(5, 1);
  ConsoleClearEol();
  // Column 5 of the window is screen column 15, so columns 11 to 14 keep their marks and 15 to 20
  // go blank.
  EXPECT_EQ(sim::ScreenRow(5).substr(10, 10), "####      ");
  EXPECT_EQ(sim::CharAt(21, 5), '#');
  EXPECT_EQ(ConsoleWhereX(), 5);
  ConsoleClear();
  // Columns 10 to 21: the ten cleared ones with one untouched neighbour on either side.
  EXPECT_EQ(sim::ScreenRow(6).substr(9, 12), "#          #");
  EXPECT_EQ(sim::AttrAt(11, 6), 0x47);
  EXPECT_EQ(ConsoleWhereX(), 1);
  EXPECT_EQ(ConsoleWhereY(), 1);
  // A window of whole rows is cleared in one run: the rows around it stay.
  ConsoleWindow(1, 2, 80, 24);
  ConsoleSetBg(2);
  ConsoleClear();
  EXPECT_EQ(sim::ScreenRow(1).substr(0, 79), std::string(79, '#'));
  EXPECT_EQ(sim::ScreenRow(25).substr(0, 79), std::string(79, '#'));
  EXPECT_EQ(sim::ScreenRow(2), std::string(80, ' '));
  EXPECT_EQ(sim::ScreenRow(24), std::string(80, ' '));
  EXPECT_EQ(sim::AttrAt(80, 24), 0x27);
  EXPECT_EQ(sim::AttrAt(1, 2), 0x27);
}

TEST_F(ConsoleTest, ColoursAndBlink) {
  ConsoleSetAttr(0x07);
  ConsoleSetFg(12);
  EXPECT_EQ(ConsoleAttr(), 0x0C);
  ConsoleSetBg(13);  // modulo 8
  EXPECT_EQ(ConsoleAttr(), 0x5C);
  // 19 leaves colour 3 and sets the blink bit, 0x80; with background 5 kept that makes 0xD3. The
  // next colour below 16 clears the blink again.
  ConsoleSetFg(16 + 3);  // 16 and up: low four bits, blink on
  EXPECT_EQ(ConsoleAttr(), 0xD3);
  ConsoleSetFg(2);
  EXPECT_EQ(ConsoleAttr(), 0x52);
}

// Backspace takes the x out of both the line and the screen, and the CR ends the line without
// becoming part of it, moving the cursor to row 2.
TEST_F(ConsoleTest, ReadLineEchoesAndErases) {
  m_.LocalKeys(0, "Jx\bo");
  m_.LocalExtended(0, 0x48);  // an arrow is no character of the line
  m_.LocalKeys(0, "hn\r");
  Text line = ConsoleReadLine();
  EXPECT_EQ(line.Str(), "John");
  EXPECT_EQ(sim::ScreenRow(1).substr(0, 5), "John ");
  EXPECT_EQ(ConsoleWhereY(), 2);
}

// The break comes between two writes, and the program has to end before the second one shows
// anything.
void WriteAfterBreak() {
  ConsoleWrite(Text("before"));
  ConsoleSignalBreak();
  ConsoleWrite(Text("after"));
}

TEST(ConsoleBreakTest, CtrlBreakShowsCaretCAndEndsWith255) {
  sim::Machine m;
  sim::Result r = sim::Run(m, WriteAfterBreak);
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(sim::ScreenRow(1).substr(0, 8), "before^C");
  EXPECT_EQ(sim::ScreenRow(2).substr(0, 5), "     ");  // "after" never shown
}

void ReadKeyAfterBreak() { ConsoleReadKey(); }

// No key is scripted, so the break at 500 ms is what gets the program out of its wait.
TEST(ConsoleBreakTest, BreakWhileWaitingForAKey) {
  sim::Machine m;
  m.BreakAt(500);
  sim::Result r = sim::Run(m, ReadKeyAfterBreak);
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(sim::ScreenRow(1).substr(0, 2), "^C");
}

}  // namespace
