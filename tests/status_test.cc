/*
 * Runs the elapsed-time and status-line code on a simulated machine whose clock, screen cells and
 * sent bytes the tests set and read. The drawing tests attach a fresh machine, fill the shared
 * Session through Prepare, move the clock with nowMs and look at row 25. A time-out ends the run
 * instead of returning, so those tests hand a small program to sim::Run and judge what is left on
 * the screen and in the logs. The last test does so with the door's own entry point.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "donorcheck/program.h"
#include "door/session.h"
#include "door/status.h"
#include "platform/pc/console.h"
#include "tests/sim/sim.h"

namespace {

// The fields the status line reads, as start-up leaves them for a caller with
// `minutes` left, starting at the machine's time of day.
void Prepare(sim::Machine& m, int16_t minutes) {
  Session.statusFg = 14;
  Session.statusBg = 5;
  Session.statusLineEnabled = true;
  Session.statusRedraw = true;
  Session.nodeNumber = 1;
  Session.userFullName = "John Smith";
  Session.minutesAllowed = minutes;
  Session.startHour = m.startTime.hour;
  Session.startMinute = m.startTime.minute;
  Session.startSecond = m.startTime.second;
  // With the check on and a threshold of 1, a draw with 0 minutes or fewer ends the run, so a test
  // that goes that low must switch the check off or run under sim::Run.
  Session.timeCheckEnabled = true;
  Session.timeOutThreshold = 1;
}

std::string Cells(int from, int to, int row = 25) { return sim::ScreenRow(row).substr(from - 1, to - from + 1); }

// now and start are hour, minute, second. The results are unsigned, so the -30 of a clock set back
// is expected as 65506, with hours and minutes at 0.
struct ElapsedCase {
  int now[3], start[3];
  uint16_t hours, minutes, seconds;
};

TEST(ElapsedTimeTest, Table) {
  const ElapsedCase cases[] = {
      {{0, 10, 30}, {23, 50, 0}, 0, 20, 30},    // past midnight
      {{10, 1, 10}, {10, 0, 50}, 0, 0, 20},     // 20 seconds are no minute
      {{12, 34, 56}, {10, 0, 0}, 2, 34, 56},
      {{11, 0, 0}, {10, 0, 1}, 0, 59, 59},      // not quite an hour
      {{10, 29, 30}, {10, 30, 0}, 0, 0, static_cast<uint16_t>(-30)},  // clock set back
  };
  for (const ElapsedCase& c : cases) {
    uint16_t h = 99, mi = 99, s = 99;
    ElapsedTime(c.now[0], c.now[1], c.now[2], c.start[0], c.start[1], c.start[2], h, mi, s);
    SCOPED_TRACE(testing::Message() << c.now[0] << ":" << c.now[1] << ":" << c.now[2]);
    EXPECT_EQ(h, c.hours);
    EXPECT_EQ(mi, c.minutes);
    EXPECT_EQ(s, c.seconds);
  }
}

TEST(MinutesLeftTest, CountsWholeMinutesFromTheStartSecond) {
  sim::Machine m;
  m.startTime = {23, 59, 30, 0};
  sim::Attach(m);
  Prepare(m, 10);
  EXPECT_EQ(MinutesLeft(), 10);
  m.nowMs = 59999;  // 00:00:29.99
  EXPECT_EQ(MinutesLeft(), 10);
  m.nowMs = 60000;  // 00:00:30, across midnight
  EXPECT_EQ(MinutesLeft(), 9);
  m.nowMs = 12 * 60000 + 500;
  EXPECT_EQ(MinutesLeft(), -2);
}

TEST(WriteStatusTextTest, StraightIntoTheBufferLeavingTheConsoleAlone) {
  sim::Machine m;
  sim::Attach(m);
  ConsoleWindow(1, 1, 80, 24);
  ConsoleGotoXY(5, 6);
  ConsoleSetAttr(0x1F);
  // Colour 2 on 4 gives 0x42. Columns 79 and 80 take AB, and the next cell in the buffer is row 4,
  // column 1, so CD lands there.
  WriteStatusText(79, 3, "ABCD", 2, 4);  // runs on into row 4
  EXPECT_EQ(Cells(79, 80, 3), "AB");
  EXPECT_EQ(Cells(1, 2, 4), "CD");
  EXPECT_EQ(sim::AttrAt(80, 3), 0x42);
  EXPECT_EQ(sim::AttrAt(1, 4), 0x42);
  EXPECT_EQ(sim::AttrAt(3, 4), 0x07);
  // Three cells are left before the end of row 25; the ! and ? would fall behind the 80 by 25
  // screen and are dropped.
  WriteStatusText(78, 25, "XYZ!?", 14, 5);  // cut at the last cell
  EXPECT_EQ(Cells(78, 80), "XYZ");
  WriteStatusText(10, 10, Text(), 1, 1);
  EXPECT_EQ(sim::AttrAt(10, 10), 0x07);
  EXPECT_EQ(ConsoleWhereX(), 5);
  EXPECT_EQ(ConsoleWhereY(), 6);
  EXPECT_EQ(ConsoleAttr(), 0x1F);
  ConsoleWindowRect w = ConsoleCurrentWindow();
  EXPECT_EQ(w.y2, 24);
  EXPECT_TRUE(m.sent.empty());
}

TEST(DrawStatusLineTest, StaticPartCellsAndColours) {
  sim::Machine m;
  sim::Attach(m);
  Prepare(m, 60);
  DrawStatusLine();
  std::string expected = " Node #1 \xFA John Smith";
  expected.resize(42, ' ');
  expected += " \xFA ALT-C to Chat \xFA Time Left: 60 mins ";
  EXPECT_EQ(sim::ScreenRow(25), expected);
  for (int col = 1; col <= 80; ++col) {
    // Separators have colour 3 on 5. The first one colours its dot alone, the other two colour the
    // blanks on both sides as well.
    bool dotPart = col == 10 || (col >= 43 && col <= 45) || (col >= 59 && col <= 61);
    EXPECT_EQ(sim::AttrAt(col, 25), dotPart ? 0x53 : 0x5E) << "column " << col;
  }
  EXPECT_FALSE(Session.statusRedraw);
  EXPECT_TRUE(m.sent.empty());

  // Later refreshes rewrite the minutes only.
  ScreenBuffer()[(24 * 80 + 1) * 2] = '*';
  // The star put into column 2 survives a draw that skips the fixed part; a full redraw would put
  // the N of Node back.
  m.nowMs = 60000;
  DrawStatusLine();
  EXPECT_EQ(sim::CharAt(2, 25), '*');
  EXPECT_EQ(Cells(73, 80), "59 mins ");
}

TEST(DrawStatusLineTest, LongNameAndThreeDigitNodeAreOverwritten) {
  sim::Machine m;
  sim::Attach(m);
  Prepare(m, 60);
  Session.nodeNumber = 123;
  Session.userFullName = "Bartholomew Fitzgerald-Worthington III";  // 38 characters
  DrawStatusLine();
  // " Node #123" fills columns 1 to 10 and its last digit gives way to the dot. The name's 38
  // characters would run from column 12 to 49, so 31 of them stay before the second separator.
  EXPECT_EQ(Cells(1, 10), " Node #12\xFA");
  EXPECT_EQ(Cells(12, 42), "Bartholomew Fitzgerald-Worthing");
  EXPECT_EQ(Cells(43, 45), " \xFA ");
}

TEST(DrawStatusLineTest, MinutesTextWidths) {
  struct Case {
    int16_t minutes;
    const char* cells;  // columns 73 to 80
  } cases[] = {
      {100, "100mins "}, {99, "99 mins "}, {5, "5 mins  "}, {999, "999mins "}, {0, "0 mins  "},
  };
  for (const Case& c : cases) {
    sim::Machine m;
    sim::Attach(m);
    Prepare(m, c.minutes);
    Session.timeCheckEnabled = false;
    DrawStatusLine();
    EXPECT_EQ(Cells(73, 80), c.cells) << c.minutes;
  }
}

TEST(DrawStatusLineTest, ShorterMinutesTextLeavesNoOldCell) {
  sim::Machine m;
  sim::Attach(m);
  Prepare(m, 100);
  DrawStatusLine();
  EXPECT_EQ(Cells(73, 80), "100mins ");
  m.nowMs = 60000;
  DrawStatusLine();
  EXPECT_EQ(Cells(73, 80), "99 mins ");
  m.nowMs = 90 * 60000;
  DrawStatusLine();
  EXPECT_EQ(Cells(73, 80), "10 mins ");
  // The text shrinks by one character here: the s of "10 mins" stood in column 79, which now needs
  // a blank in the status colour.
  m.nowMs = 91 * 60000;
  DrawStatusLine();
  EXPECT_EQ(Cells(73, 80), "9 mins  ");
  EXPECT_EQ(sim::AttrAt(79, 25), 0x5E);
}

TEST(DrawStatusLineTest, TimeCheckOffLetsTheMinutesGoNegative) {
  sim::Machine m;
  sim::Attach(m);
  Prepare(m, 2);
  Session.timeCheckEnabled = false;
  m.nowMs = 5 * 60000;
  DrawStatusLine();  // would end the run with the check on
  EXPECT_EQ(Cells(73, 80), "-3 mins ");
  // A time-out sets the cursor shape on its way out, so an empty list shows that this path was not
  // taken.
  EXPECT_TRUE(m.cursorShapes.empty());
}

// ---- time-out, as whole runs

int16_t gMinutes;
// sim::Run is given a function without arguments, so RunTimeOut leaves the case in these globals
// for TimeOutProgram to read.
uint8_t gThreshold;
const char* gMessage;
bool gLocal;

void TimeOutProgram() {
  Prepare(sim::Current(), gMinutes);
  Session.timeOutThreshold = gThreshold;
  Session.timeOutMessage = gMessage;
  Session.localMode = gLocal;
  ConsoleWindow(1, 1, 80, 24);
  DrawStatusLine();
  // Reached only if the draw returns, which makes this text the mark of a run that was not timed
  // out.
  ConsoleWriteLn("still running");
}

sim::Result RunTimeOut(sim::Machine& m, int16_t minutes, uint8_t threshold,
                       const char* message = "", bool local = false) {
  gMinutes = minutes;
  gThreshold = threshold;
  gMessage = message;
  gLocal = local;
  return sim::Run(m, TimeOutProgram);
}

TEST(TimeOutTest, CallerWithNoMinutesIsPutOutAtOnce) {
  sim::Machine m;
  sim::Result r = RunTimeOut(m, 0, 1);
  EXPECT_FALSE(r.stalled);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(Cells(73, 80), "0 mins  ");  // the minutes are shown first
  EXPECT_NE(sim::ScreenText().find("Your ran outta time!"), std::string::npos);
  EXPECT_EQ(sim::ScreenText().find("still running"), std::string::npos);
  // The caller gets only the line end; the sysop's screen and log get the message.
  EXPECT_EQ(m.sent, "\r\n");
  ASSERT_EQ(m.sysopLog.size(), 1u);
  EXPECT_EQ(m.sysopLog[0], "Your ran outta time!");
  ASSERT_FALSE(m.cursorShapes.empty());
  EXPECT_EQ(m.cursorShapes.back(), std::make_pair(uint8_t(6), uint8_t(7)));
}

TEST(TimeOutTest, ThresholdIsASignedLowerBound) {
  struct Case {
    int16_t minutes;
    uint8_t threshold;
    // Expected when minutes < threshold; equal values stay in. The pair -4 and 0 needs the signed
    // comparison: as unsigned 16-bit, -4 is 65532 and the caller would stay.
    bool out;
  } cases[] = {{5, 10, true}, {10, 10, false}, {1, 1, false}, {-4, 0, true}, {0, 0, false}};
  for (const Case& c : cases) {
    sim::Machine m;
    RunTimeOut(m, c.minutes, c.threshold, "", true);
    SCOPED_TRACE(testing::Message() << c.minutes << " minutes, threshold " << int(c.threshold));
    EXPECT_EQ(sim::ScreenText().find("still running") == std::string::npos, c.out);
  }
}

TEST(TimeOutTest, CustomMessageReachesTheCallerWithItsColours) {
  sim::Machine m;
  sim::Result r = RunTimeOut(m, 0, 1, "|12Time is up");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(m.sent, "Time is up\r\n\r\n");  // ANSI off: no colour sent
  EXPECT_NE(sim::ScreenText().find("Time is up"), std::string::npos);
  EXPECT_EQ(sim::ScreenText().find("outta"), std::string::npos);
}

// The whole door: a caller who arrives with no minutes is put out by the status line that
// start-up draws, before the door shows anything.
TEST(TimeOutTest, WholeRunWithNoMinutesEndsInStartUp) {
  char dir[] = "/tmp/status-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_EQ(chdir(dir), 0);
  std::ofstream("KELVANE.CFG", std::ios::binary)
      << "Test Board\r\nAlex Example\r\nDOOR.SYS\r\n0\r\n";
  std::string doorSys;
  const char* lines[20] = {"COM1:", "", "", "", "38400", "", "", "", "", "JOHN Q PUBLIC",
                           "", "", "", "", "10", "", "", "", "0", "GR"};
  for (const char* l : lines) doorSys += std::string(l) + "\r\n";
  std::ofstream("DOOR.SYS", std::ios::binary) << doorSys;

  sim::Machine m;
  sim::Result r = sim::Run(m, DonorCheckMain);
  chdir("/");
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());

  EXPECT_FALSE(r.stalled);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(Cells(1, 8), " Node #1");
  EXPECT_EQ(Cells(73, 80), "0 mins  ");
  EXPECT_NE(sim::ScreenText().find("Your ran outta time!"), std::string::npos);
  EXPECT_EQ(m.sent.find("Press A Key"), std::string::npos);
  // Without this, a shorter output would make size() - 6 wrap around and substr throw.
  ASSERT_GE(m.sent.size(), 6u);
  EXPECT_EQ(m.sent.substr(m.sent.size() - 6), "\r\n\x1b[0m");
}

}  // namespace
