/*
 * Feeds texts with bar colour codes to WritePipe, WritePipeLn and VisibleLength and checks both
 * ends of the output: the bytes sent to the caller, and the characters and attribute on the local
 * console. The writers work on the globals Ansi and Session, which outlive a test, so each writing
 * test calls Fresh before its first write. VisibleLength is judged by its return value alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "door/ansi.h"
#include "door/output.h"
#include "door/pipe.h"
#include "door/session.h"
#include "platform/pc/console.h"
#include "tests/sim/sim.h"

namespace {

struct PipeCase {
  const char* text;
  const char* sent;  // what the caller gets, colours as their sequences
  int fg, bg;        // local attribute afterwards (start 7 on 0)
};

// A remote ANSI caller; colours start at 7 on 0 on both ends.
void Fresh(sim::Machine& m, bool ansi = true) {
  m = sim::Machine{};
  sim::Attach(m);
  // A new machine alone is not enough: these globals would carry one case's colours and line count
  // into the next.
  Ansi.ansiFg = 15;
  Session.ansiEnabled = ansi;
  Session.lineCount = 1;
  Session.currentFg = 7;
  ConsoleWindow(1, 1, 80, 24);
}

TEST(PipeTest, CodesTable) {
  // Codes such as |24 and |-1 convert but change nothing, and vanish; |7A does not convert and is
  // printed as it stands.
  const PipeCase cases[] = {
      {"|07Hello", "\x1b[0;37mHello", 7, 0},
      {"|16", "\x1b[40m", 7, 0},
      {"|23", "\x1b[47m", 7, 7},
      {"|24", "", 7, 0},
      {"|99", "", 7, 0},
      {"|00", "", 7, 0},
      {"|-1", "", 7, 0},
      {"Hi|", "Hi|", 7, 0},
      {"|x", "|x", 7, 0},
      {"|7A", "|7A", 7, 0},
      {"A|7", "A\x1b[0;37m", 7, 0},
      {"A|9", "A\x1b[1;34m", 9, 0},
      {"||09X", "|\x1b[1;34mX", 9, 0},
      {"| 9X", "\x1b[1;34mX", 9, 0},
      {"|+9X", "\x1b[1;34mX", 9, 0},
      {"|9 X", "|9 X", 7, 0},
      {"|$AX", "\x1b[1;32mX", 10, 0},  // "$A" is hexadecimal 10
      {"|12a|20b", "\x1b[1;31ma\x1b[41mb", 12, 4},
      {"|15|17", "\x1b[1;37m\x1b[44m", 15, 1},
      {"", "", 7, 0},
  };
  sim::Machine m;
  for (const PipeCase& c : cases) {
    Fresh(m);
    WritePipe(c.text);
    EXPECT_EQ(m.sent, c.sent) << c.text;
    // The background sits above the low four bits: |12a|20b must leave 12 + 16 * 4 = 76.
    EXPECT_EQ(ConsoleAttr(), c.fg + 16 * c.bg) << c.text;
  }
}

TEST(PipeTest, EachPlainCharacterIsItsOwnWrite) {
  sim::Machine m;
  Fresh(m);
  WritePipe("|07Hello");
  EXPECT_EQ(sim::ScreenRow(1).substr(0, 6), "Hello ");
  EXPECT_EQ(Session.currentFg, 7);
  EXPECT_EQ(Session.lineCount, 1);
}

TEST(PipeTest, AnsiOffStillRemovesCodes) {
  sim::Machine m;
  Fresh(m, false);
  WritePipe("|12Hi |17there|");
  EXPECT_EQ(m.sent, "Hi there|");
  EXPECT_EQ(sim::ScreenRow(1).substr(0, 10), "Hi there| ");
  // Neither |12 nor |17 may colour the local screen when ANSI is off.
  EXPECT_EQ(ConsoleAttr(), 7);
}

TEST(PipeTest, LongTextsAreWrittenWhole) {
  sim::Machine m;
  Fresh(m);
  // 255 characters ending in a bar whose two characters do not convert.
  WritePipe(Text(std::string(252, 'x') + "|1y"));
  EXPECT_EQ(m.sent, std::string(252, 'x') + "|1y");

  // A bar and a single digit at the very end is a valid code.
  Fresh(m);
  WritePipe(Text(std::string(253, 'x') + "|9"));
  EXPECT_EQ(m.sent, std::string(253, 'x') + "\x1b[1;34m");

  Fresh(m);
  WritePipe(Text(std::string(254, 'x') + "|"));
  EXPECT_EQ(m.sent, std::string(254, 'x') + "|");
}

TEST(PipeTest, WritePipeLnEndsTheLine) {
  sim::Machine m;
  Fresh(m);
  WritePipeLn("");
  EXPECT_EQ(m.sent, "\r\n");
  EXPECT_EQ(Session.lineCount, 2);
  WritePipeLn("|10ok");
  EXPECT_EQ(m.sent, "\r\n\x1b[1;32mok\r\n");
  EXPECT_EQ(Session.lineCount, 3);
}

TEST(PipeTest, VisibleLength) {
  const std::pair<const char*, int> cases[] = {
      {"|09More? |07[|10Y|07/|03n|07]", 11},
      {"|09>> |15Paused Hit a Key |09<<", 22},
      {"a|b", 0},
      {"", 0},
      {"|", 0},   // never below 0
      {"||", 0},
      {"plain", 5},
  };
  // Each bar takes 3 off the length, valid code or not: the first text gives 29 - 18 = 11, a|b
  // gives 3 - 3 = 0, and || would give 2 - 6, so it is held at 0.
  for (const auto& [text, n] : cases) EXPECT_EQ(VisibleLength(text), n) << text;
  EXPECT_EQ(VisibleLength(Text(std::string(255, 'a'))), 255);
}

}  // namespace
