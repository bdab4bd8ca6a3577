#include <gtest/gtest.h>

#include "door/session.h"
#include "door/startup.h"
#include "door/ansi.h"
#include "platform/pc/console.h"
#include "platform/pc/exit.h"
#include "tests/sim/sim.h"

namespace {

TEST(CaseTextTest, OnlyAsciiLettersChange) {
  struct Case {
    const char* in;
    const char* upper;
    const char* lower;
  } cases[] = {
      {"door.sys", "DOOR.SYS", "door.sys"},
      {"McDONALD", "MCDONALD", "mcdonald"},
      {"", "", ""},
      {"a1-Z9 @[`{", "A1-Z9 @[`{", "a1-z9 @[`{"},  // the codes just outside both ranges
      {"\x82t\xE9\x8E", "\x82T\xE9\x8E", "\x82t\xE9\x8E"},  // codes above 127 stay
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UpperCaseText(c.in).Str(), c.upper) << c.in;
    EXPECT_EQ(LowerCaseText(c.in).Str(), c.lower) << c.in;
  }
  Text full(std::string(255, 'q'));
  EXPECT_EQ(UpperCaseText(full).Str(), std::string(255, 'Q'));
}

TEST(IntToTextTest, DecimalAndLeftInNumberText) {
  sim::Machine m;
  sim::Attach(m);
  for (uint16_t v : {0, 7, 10, 255, 1000, 65535}) {
    Text t = IntToText(v);
    EXPECT_EQ(t.Str(), std::to_string(v));
    EXPECT_EQ(Session.numberText.Str(), std::to_string(v));
  }
}

// Records what the world looked like when the exit-handler chain reached it.
struct HandlerSeen {
  bool ran = false;
  uint64_t atMs = 0;
  size_t tones = 0;
} handlerSeen;

void RecordingHandler() {
  handlerSeen.ran = true;
  handlerSeen.atMs = sim::Current().nowMs;
  handlerSeen.tones = sim::Current().tones.size();
}

Text fatalMessage;

void FatalProgram() {
  // A remote caller is on the line: the message must still stay on the local console.
  Session.localMode = false;
  Session.comPort = 0;
  SetExitHandler(RecordingHandler);
  ConsoleGotoXY(1, 5);
  DoorFatal(fatalMessage);
}

TEST(DoorFatalTest, LightRedOnConsoleOnlyWithTonesAndExitZero) {
  for (const char* message : {"HEY! Something is missing!", ""}) {
    SCOPED_TRACE(message);
    sim::Machine m;
    fatalMessage = message;
    handlerSeen = {};
    sim::Result r = sim::Run(m, FatalProgram);
    EXPECT_FALSE(r.stalled);
    EXPECT_EQ(r.exitCode, 0);

    // A line end, the message, a line end: row 5 stays blank, the message is on row 6
    // and the cursor ends at the start of row 7.
    EXPECT_EQ(sim::ScreenRow(5), std::string(80, ' '));
    std::string row6 = sim::ScreenRow(6);
    EXPECT_EQ(row6.substr(0, fatalMessage.len), fatalMessage.Str());
    EXPECT_EQ(ConsoleWhereX(), 1);
    EXPECT_EQ(ConsoleWhereY(), 7);
    if (!fatalMessage.Empty()) {
      EXPECT_EQ(sim::AttrAt(1, 6), 12);  // light red on black
    }
    EXPECT_EQ(ConsoleAttr() & 0x0F, 12);

    const std::vector<sim::Tone> expected = {
        {800, 0}, {1000, 100}, {800, 200}, {1000, 300}, {0, 400}};
    ASSERT_EQ(m.tones.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(m.tones[i].hz, expected[i].hz) << i;
      EXPECT_EQ(m.tones[i].atMs, expected[i].atMs) << i;
    }
    EXPECT_EQ(m.nowMs, 1400u);  // the final 1000 ms pause

    EXPECT_TRUE(m.sent.empty());
    EXPECT_TRUE(m.fossil.empty());
    ASSERT_EQ(m.sysopLog.size(), 1u);
    EXPECT_EQ(m.sysopLog[0], fatalMessage.Str());

    // The chain runs after the alarm and the pause.
    EXPECT_TRUE(handlerSeen.ran);
    EXPECT_EQ(handlerSeen.atMs, 1400u);
    EXPECT_EQ(handlerSeen.tones, 5u);
  }
}

void KeepBackground() {
  ConsoleSetBg(1);
  DoorFatal("x");
}

TEST(DoorFatalTest, BackgroundIsKept) {
  sim::Machine m;
  EXPECT_EQ(sim::Run(m, KeepBackground).exitCode, 0);
  EXPECT_EQ(sim::AttrAt(1, 2), 0x1C);  // light red on blue
}

// The record's start values, once the program-start step has run.
TEST(ProgramStartTest, StartValues) {
  for (bool windows : {false, true}) {
    SCOPED_TRACE(windows);
    sim::Machine m;
    m.windows = windows;
    sim::Attach(m);
    Session.nodeNumber = 9;  // anything left over is cleared
    DoorProgramStart();
    EXPECT_EQ(Session.comPort, 1);
    EXPECT_TRUE(Session.statusLineEnabled);
    EXPECT_EQ(Session.statusFg, 14);
    EXPECT_EQ(Session.statusBg, 5);
    EXPECT_EQ(Session.winOs2Present, windows);
    EXPECT_FALSE(Session.desqviewPresent);
    EXPECT_EQ(Session.nodeNumber, 0);
    EXPECT_EQ(Session.maxMinutes, 0);
    EXPECT_FALSE(Session.localMode);
    EXPECT_TRUE(Session.userFirstName.Empty());
    EXPECT_EQ(Session.savedExitHandler, nullptr);
    EXPECT_EQ(Ansi.ansiFg, 15);
    EXPECT_EQ(Ansi.ansiBg, 0);
    EXPECT_FALSE(Ansi.ansiBold);
    EXPECT_EQ(ConsoleAttr(), 15);
    // Nothing is shown or sent.
    EXPECT_EQ(sim::ScreenText(), std::string(24, '\n'));
    EXPECT_TRUE(m.sent.empty());
    EXPECT_TRUE(m.fossil.empty());
  }
}

void RuntimeErrorProgram() {
  DoorProgramStart();
  Session.localMode = true;
  ConsoleGotoXY(1, 3);
  RunError(2);
}

TEST(ProgramStartTest, RuntimeErrorsGoToTheConsoleAndTheLog) {
  sim::Machine m;
  sim::Result r = sim::Run(m, RuntimeErrorProgram);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(sim::ScreenRow(3).substr(0, 21), "Runtime error 002 at ");
  ASSERT_EQ(m.sysopLog.size(), 1u);
  EXPECT_EQ(m.sysopLog[0].substr(0, 21), "Runtime error 002 at ");
  EXPECT_TRUE(m.sent.empty());
}

}  // namespace
