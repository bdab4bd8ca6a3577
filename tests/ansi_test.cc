#include <gtest/gtest.h>

#include <string>

#include "door/ansi.h"
#include "door/output.h"
#include "door/session.h"
#include "platform/pc/console.h"
#include "tests/sim/sim.h"

namespace {

constexpr char E = 27;

// A fresh remote run as start-up leaves it: window rows 1-24, interpreter colours 15 on
// 0 with bold off.
void Fresh(sim::Machine& m) {
  m = sim::Machine{};
  sim::Attach(m);
  Ansi.ansiFg = 15;
  Ansi.ansiBg = 0;
  Ansi.ansiBold = false;
  Session.ansiEnabled = true;
  ConsoleWindow(1, 1, 80, 24);
}

// Longer input goes in texts of at most 255 characters, one call each.
void Feed(const std::string& s) {
  for (size_t i = 0; i < s.size(); i += Text::kMax) LocalAnsiWrite(Text(s.substr(i, Text::kMax)));
}

// Every screen row filled with its row letter, so clears show.
void FillScreen() {
  ConsoleWindow(1, 1, 80, 25);
  for (int r = 1; r <= 25; ++r) {
    ConsoleGotoXY(1, static_cast<uint8_t>(r));
    for (int c = 1; c <= (r == 25 ? 79 : 80); ++c) ConsoleWrite(static_cast<uint8_t>('a' + r - 1));
  }
  ConsoleWindow(1, 1, 80, 24);
}

// The screen's text without its trailing blank rows.
std::string Shown() {
  std::string s = sim::ScreenText();
  s.erase(s.find_last_not_of('\n') + 1);
  return s;
}

bool RowBlank(int row) { return sim::ScreenRow(row) == std::string(80, ' '); }
bool RowKept(int row) { return sim::CharAt(1, row) == 'a' + row - 1; }

struct MoveCase {
  int column, row;  // start, window-relative
  const char* seq;  // after ESC
  int toColumn, toRow;
};

TEST(AnsiTest, CursorMoves) {
  const MoveCase cases[] = {
      {5, 3, "[5A", 5, 3},   // would leave the window: stays
      {5, 3, "[A", 5, 2},
      {5, 3, "[0A", 5, 2},
      {5, 3, "[2A", 5, 1},
      {5, 3, "[3B", 5, 6},
      {5, 3, "[22B", 5, 3},  // row 25 is outside the door's window
      {5, 3, "[C", 6, 3},
      {5, 3, "[10C", 15, 3},
      {79, 3, "[5C", 79, 3},  // no stop at the edge
      {3, 3, "[5D", 3, 3},
      {3, 3, "[3D", 3, 3},
      {3, 3, "[2D", 1, 3},
      {3, 3, "[D", 2, 3},
      {20, 9, "[10;5H", 5, 10},
      {20, 9, "[10;5f", 5, 10},
      {20, 9, "[H", 1, 1},
      {20, 9, "[;H", 1, 1},
      {20, 9, "[0;0H", 1, 1},
      {20, 9, "[5H", 1, 5},
      {20, 9, "[10;90H", 20, 9},
      {20, 9, "[30;5H", 20, 9},
      {20, 9, "[25;5H", 20, 9},  // row 25 exists but not in the window
      {20, 9, "[24;80H", 80, 24},
      {20, 9, "[x;5H", 5, 1},    // not a number: 0, then 1
      {5, 3, "A", 5, 2},
      {5, 1, "A", 5, 1},
      {5, 3, "B", 5, 4},
      {5, 3, "C", 6, 3},
      {5, 3, "H", 1, 1},
      {5, 3, "[6n", 5, 3},
  };
  sim::Machine m;
  for (const MoveCase& c : cases) {
    Fresh(m);
    ConsoleGotoXY(static_cast<uint8_t>(c.column), static_cast<uint8_t>(c.row));
    Feed(std::string(1, E) + c.seq);
    EXPECT_EQ(ConsoleWhereX(), c.toColumn) << c.seq << " from " << c.column << "," << c.row;
    EXPECT_EQ(ConsoleWhereY(), c.toRow) << c.seq << " from " << c.column << "," << c.row;
    EXPECT_FALSE(Ansi.ansiEscSeen) << c.seq;
    EXPECT_EQ(Shown(), "") << c.seq;  // nothing shown
  }
}

TEST(AnsiTest, EraseInDisplay) {
  sim::Machine m;
  // Mode 2: the current window in the current attribute, cursor home.
  Fresh(m);
  FillScreen();
  ConsoleSetBg(1);
  ConsoleGotoXY(5, 10);
  Feed("\x1b[2J");
  for (int r = 1; r <= 24; ++r) EXPECT_TRUE(RowBlank(r)) << r;
  EXPECT_TRUE(RowKept(25));
  EXPECT_EQ(sim::AttrAt(1, 1), 7 + 16);
  EXPECT_EQ(ConsoleWhereX(), 1);
  EXPECT_EQ(ConsoleWhereY(), 1);

  // Mode 0 (also the empty text): whole screen rows below the cursor row, 25 included;
  // the window becomes rows 2-25 and the cursor lands one screen row lower.
  for (const char* seq : {"\x1b[0J", "\x1b[J"}) {
    Fresh(m);
    FillScreen();
    ConsoleSetBg(3);
    ConsoleGotoXY(5, 10);
    Feed(seq);
    for (int r = 1; r <= 10; ++r) EXPECT_TRUE(RowKept(r)) << seq << r;
    for (int r = 11; r <= 25; ++r) EXPECT_TRUE(RowBlank(r)) << seq << r;
    EXPECT_EQ(sim::AttrAt(1, 11), 7);  // cleared on background 0
    ConsoleWindowRect w = ConsoleCurrentWindow();
    EXPECT_EQ(w.y1, 2);
    EXPECT_EQ(w.y2, 25);
    EXPECT_EQ(ConsoleWhereX(), 5);
    EXPECT_EQ(ConsoleWhereY(), 10);  // screen row 11
    EXPECT_EQ(Ansi.ansiSavedColumn, 5);
    EXPECT_EQ(Ansi.ansiSavedRow, 10);
  }

  // Mode 1: whole screen rows 2 to the cursor row.
  Fresh(m);
  FillScreen();
  ConsoleGotoXY(7, 6);
  Feed("\x1b[1J");
  EXPECT_TRUE(RowKept(1));
  for (int r = 2; r <= 6; ++r) EXPECT_TRUE(RowBlank(r)) << r;
  for (int r = 7; r <= 25; ++r) EXPECT_TRUE(RowKept(r)) << r;
  EXPECT_EQ(ConsoleCurrentWindow().y1, 2);
  EXPECT_EQ(ConsoleWhereX(), 7);
  EXPECT_EQ(ConsoleWhereY(), 6);

  // Mode 1 on row 1: the first window is invalid, so the whole current window clears.
  Fresh(m);
  FillScreen();
  ConsoleGotoXY(4, 1);
  Feed("\x1b[1J");
  for (int r = 1; r <= 24; ++r) EXPECT_TRUE(RowBlank(r)) << r;
  EXPECT_TRUE(RowKept(25));
  EXPECT_EQ(ConsoleCurrentWindow().y1, 2);
  EXPECT_EQ(ConsoleWhereX(), 4);
  EXPECT_EQ(ConsoleWhereY(), 1);

  // Mode 0 on row 25 of a full-screen window: likewise.
  Fresh(m);
  FillScreen();
  ConsoleWindow(1, 1, 80, 25);
  ConsoleGotoXY(4, 25);
  Feed("\x1b[0J");
  for (int r = 1; r <= 25; ++r) EXPECT_TRUE(RowBlank(r)) << r;
  EXPECT_EQ(ConsoleCurrentWindow().y1, 2);

  // Other modes do nothing.
  Fresh(m);
  FillScreen();
  ConsoleGotoXY(4, 5);
  Feed("\x1b[3J");
  for (int r = 1; r <= 25; ++r) EXPECT_TRUE(RowKept(r)) << r;
}

TEST(AnsiTest, EraseLineAndFormFeed) {
  sim::Machine m;
  Fresh(m);
  FillScreen();
  ConsoleGotoXY(3, 2);
  Feed("\x1b[K");
  EXPECT_EQ(sim::ScreenRow(2), "bb" + std::string(78, ' '));
  ConsoleGotoXY(5, 3);
  Feed("\x1bK");
  EXPECT_EQ(sim::ScreenRow(3), "cccc" + std::string(76, ' '));
  EXPECT_EQ(ConsoleWhereX(), 5);
  Feed("\x0c");
  for (int r = 1; r <= 24; ++r) EXPECT_TRUE(RowBlank(r)) << r;
  EXPECT_EQ(ConsoleWhereY(), 1);
  Feed("\x07x\x08y\r\nz");
  EXPECT_EQ(m.beeps, 1);
  EXPECT_EQ(sim::ScreenRow(1).substr(0, 2), "y ");
  EXPECT_EQ(sim::ScreenRow(2).substr(0, 2), "z ");
  EXPECT_TRUE(RowKept(25));  // outside the window
}

struct ColourCase {
  const char* seqs;
  int fg, bg;
};

TEST(AnsiTest, ColourSequences) {
  const ColourCase cases[] = {
      {"\x1b[1;33m", 14, 0},
      {"\x1b[1;33m\x1b[0m", 7, 0},
      {"\x1b[31m", 4, 0},             // bold is off at start, though ansiFg starts at 15
      {"\x1b[1m", 15, 0},
      {"\x1b[1;31m\x1b[2m", 12, 0},   // the bright bit stays in the colour
      {"\x1b[1;31m\x1b[2m\x1b[33m", 6, 0},
      {"\x1b[1;31m\x1b[32m", 10, 0},  // a later sequence without 1 keeps bold
      {"\x1b[0;7m", 0, 7},
      {"\x1b[1;37m\x1b[7m", 15, 7},   // 7 compares the stored, bright colour
      {"\x1b[4m", 1, 0},
      {"\x1b[1;4m", 1, 0},
      {"\x1b[44;30m", 0, 1},
      {"\x1b[42m\x1b[m", 7, 0},       // ESC[m is a reset
      {"\x1b[45m\x1b[;36m", 3, 0},
      {"\x1b[5;41m", 15, 4},          // unknown parameters change nothing
      {"\x1b[1;2;3;4;44m", 1, 0},     // five parameters: the first four apply
      {"\x1b[33;44;1;34;45m", 9, 1},
      {"\x1b[x;32m", 2, 0},           // not a number counts as 0
      {"\x1b[$1F;41m", 4, 4},         // numbers read as ParseInt does: $1F is 31
  };
  sim::Machine m;
  for (const ColourCase& c : cases) {
    Fresh(m);
    Feed(std::string(c.seqs) + "X");
    EXPECT_EQ(sim::AttrAt(1, 1), c.fg + 16 * c.bg) << c.seqs + 1;
    EXPECT_EQ(sim::CharAt(1, 1), 'X') << c.seqs + 1;
    EXPECT_EQ(sim::CharAt(2, 1), ' ') << c.seqs + 1;
  }
}

TEST(AnsiTest, CursorReportGoesToTheCaller) {
  sim::Machine m;
  Fresh(m);
  ConsoleGotoXY(12, 3);
  Feed("\x1b[6n");
  EXPECT_EQ(m.sent, "\x1b[3;12R");
  EXPECT_EQ(Shown(), "");
  Fresh(m);
  Session.localMode = true;
  ConsoleGotoXY(12, 3);
  Feed("\x1b[6n");
  EXPECT_EQ(m.sent, "");
}

TEST(AnsiTest, ScrollRegion) {
  struct Case {
    const char* seq;
    int y1, y2;
  };
  const Case cases[] = {
      {"\x1b[1;24r", 2, 25}, {"\x1b[0;23r", 1, 24}, {"\x1b[r", 1, 1},
      {"\x1b[5;2r", 1, 24},  // invalid: ignored
      {"\x1b[3;30r", 1, 24}, {"\x1b[9r", 1, 10},
  };
  sim::Machine m;
  for (const Case& c : cases) {
    Fresh(m);
    ConsoleGotoXY(7, 7);
    Feed(c.seq);
    ConsoleWindowRect w = ConsoleCurrentWindow();
    EXPECT_EQ(w.x1, 1) << c.seq + 1;
    EXPECT_EQ(w.x2, 80) << c.seq + 1;
    EXPECT_EQ(w.y1, c.y1) << c.seq + 1;
    EXPECT_EQ(w.y2, c.y2) << c.seq + 1;
  }
  Fresh(m);
  ConsoleGotoXY(7, 7);
  Feed("\x1b[4;9r");
  EXPECT_EQ(ConsoleWhereX(), 1);
  EXPECT_EQ(ConsoleWhereY(), 1);
}

TEST(AnsiTest, SaveAndRestore) {
  sim::Machine m;
  Fresh(m);
  ConsoleGotoXY(4, 5);
  Feed("\x1b[1;32m\x1b[s\x1b[10;10H\x1b[0m\x1b[uX");
  EXPECT_EQ(sim::CharAt(4, 5), 'X');
  EXPECT_EQ(sim::AttrAt(4, 5), 7);  // "s" and "u" leave the attribute alone

  Fresh(m);
  ConsoleGotoXY(4, 5);
  Feed("\x1b[1;32m\x1b" "7\x1b[10;10H\x1b[0;44m\x1b" "8X");
  EXPECT_EQ(sim::CharAt(4, 5), 'X');
  EXPECT_EQ(sim::AttrAt(4, 5), 10);
  EXPECT_EQ(Ansi.ansiFg, 7);  // the interpreter's own colours are not restored
  EXPECT_EQ(Ansi.ansiBg, 1);

  // "s" and ESC 7 share the saved position.
  Fresh(m);
  ConsoleGotoXY(4, 5);
  Feed("\x1b" "7\x1b[8;9H\x1b[s\x1b[1;1H\x1b" "8");
  EXPECT_EQ(ConsoleWhereX(), 9);
  EXPECT_EQ(ConsoleWhereY(), 8);

  // ESC 8 before any ESC 7: position 0,0 is ignored, the attribute becomes 0.
  Fresh(m);
  ConsoleGotoXY(6, 6);
  Feed("\x1b" "8");
  EXPECT_EQ(ConsoleWhereX(), 6);
  EXPECT_EQ(ConsoleWhereY(), 6);
  EXPECT_EQ(ConsoleAttr(), 0);
}

TEST(AnsiTest, TabStops) {
  struct Case {
    int column, row;
    int toColumn, toRow, spaces;
  };
  const Case cases[] = {
      {1, 1, 8, 1, 7}, {8, 1, 16, 1, 8}, {9, 1, 16, 1, 7}, {79, 1, 80, 1, 1}, {80, 1, 8, 2, 8},
  };
  sim::Machine m;
  for (const Case& c : cases) {
    Fresh(m);
    FillScreen();
    ConsoleGotoXY(static_cast<uint8_t>(c.column), static_cast<uint8_t>(c.row));
    Feed("\t");
    EXPECT_EQ(ConsoleWhereX(), c.toColumn) << c.column;
    EXPECT_EQ(ConsoleWhereY(), c.toRow) << c.column;
    int blanks = 0;
    for (int r = 1; r <= 2; ++r)
      for (int col = 1; col <= 80; ++col) blanks += sim::CharAt(col, r) == ' ';
    EXPECT_EQ(blanks, c.spaces) << c.column;
  }
}

TEST(AnsiTest, TwoCharacterEscapes) {
  sim::Machine m;
  Fresh(m);
  ConsoleGotoXY(1, 3);
  Feed("\x1b" "Abc");
  EXPECT_EQ(sim::ScreenRow(2).substr(0, 3), "bc ");
  // An unknown character keeps the escape state; a later known one still acts.
  Fresh(m);
  ConsoleGotoXY(1, 3);
  Feed("\x1bxy\x1b" "Bz");
  EXPECT_EQ(Shown(), "\n\n\nz");
  // "D" has no two-character form: it is swallowed like any unknown character.
  Fresh(m);
  ConsoleGotoXY(3, 3);
  Feed("\x1b" "DCq");
  EXPECT_EQ(sim::CharAt(4, 3), 'q');
}

TEST(AnsiTest, SequencesLastAcrossCalls) {
  sim::Machine m;
  Fresh(m);
  FillScreen();
  Feed("\x1b");
  Feed("[");
  DoorClearScreen();  // the screen clear does not touch the interpreter
  FillScreen();
  Feed("2");
  EXPECT_TRUE(RowKept(1));
  Feed("J");
  EXPECT_TRUE(RowBlank(1));
  Feed("\x1b[1;3");
  Feed("4mX");
  EXPECT_EQ(sim::AttrAt(1, 1), 9);
}

TEST(AnsiTest, UnfinishedSequenceSwallowsOutput) {
  sim::Machine m;
  Fresh(m);
  Feed("\x1b[12;zzz 123 xyz ! ");
  Feed("?!");
  EXPECT_EQ(Shown(), "");
  EXPECT_TRUE(Ansi.ansiCsiSeen);
  Feed("\x1b[?7hello");  // "h" is no final; the "l"s neither
  EXPECT_EQ(Shown(), "");
  Feed("mX");  // the whole text is one piece, not a number: a reset
  EXPECT_EQ(Shown(), "X");
  EXPECT_EQ(sim::AttrAt(1, 1), 7);
  EXPECT_FALSE(Ansi.ansiEscSeen);
  EXPECT_EQ(Ansi.ansiParamText.Length(), 0);
}

TEST(AnsiTest, ParameterTextHolds255Characters) {
  sim::Machine m;
  Fresh(m);
  // 255 characters fill the text; later ones and the final are dropped, and the
  // execution removes the last one stored: the count left is 5, not 57.
  std::string params = std::string(253, '0') + "57";
  Feed("\x1b[" + params + "999C");
  EXPECT_EQ(ConsoleWhereX(), 6);
  Feed("x");
  EXPECT_EQ(sim::CharAt(6, 1), 'x');
}

}  // namespace

namespace {

// Whole texts and single characters fed one by one end in the same screen and state.
TEST(AnsiTest, FeedingByCharacterMatchesWholeTexts) {
  const std::string input =
      "ab\x1b[1;33mHi\x1b[5;10Hthere\tx\x1b" "7\x1b[2A\x1b[0;44mup\x1b" "8\x1b[Kz\x1b[?7h\x1bxq"
      "\x1b[m\x1b[3;4f\x0c\x1b[1;24r\x1b[10B\x1b[sline\r\n\x1b[u\x1b" "A\x1b[0J\x1b" "Bdone";
  sim::Machine m;
  Fresh(m);
  Feed(input);
  const std::string whole(reinterpret_cast<const char*>(ScreenBuffer()), 80 * 25 * 2);
  const int x = ConsoleWhereX(), y = ConsoleWhereY(), attr = ConsoleAttr();
  const AnsiState state = Ansi;
  Fresh(m);
  for (char c : input) AnsiFeedChar(static_cast<uint8_t>(c));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ScreenBuffer()), 80 * 25 * 2), whole);
  EXPECT_EQ(ConsoleWhereX(), x);
  EXPECT_EQ(ConsoleWhereY(), y);
  EXPECT_EQ(ConsoleAttr(), attr);
  EXPECT_EQ(Ansi.ansiFg, state.ansiFg);
  EXPECT_EQ(Ansi.ansiBold, state.ansiBold);
  EXPECT_EQ(Ansi.ansiSavedRow, state.ansiSavedRow);
  EXPECT_EQ(Ansi.ansiEscSeen, state.ansiEscSeen);
  EXPECT_NE(Shown().find("done"), std::string::npos);
}

}  // namespace
