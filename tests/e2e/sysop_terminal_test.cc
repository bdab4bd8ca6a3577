// The sysop's terminal never holds the door: one that stops reading, one that is closed,
// signals the door inherited as ignored, and the start-up message when no port opens.
#include <gtest/gtest.h>

#include <ostream>
#include <signal.h>

#include <cstdio>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

constexpr char kHungUp[] = "User Hung up!  Returning to BBS!";

// Fills the sysop's terminal, which is not read: every SIGWINCH makes the door draw the
// whole screen again.
void FloodUnreadTerminal(Door& door) {
  door.StopReadingSysop();
  for (int i = 0; i < 200 && door.Running(); ++i) {
    door.Signal(SIGWINCH);
    door.Pump(5);
  }
}

struct StopCase {
  const char* name;
  int sig;
  int code;        // exit code, or -1 when the signal ends the process itself
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class UnreadTerminal : public testing::TestWithParam<StopCase> {};

TEST_P(UnreadTerminal, CallerIsAnsweredAndAStopEndsTheDoorWithinASecond) {
  const StopCase& c = GetParam();
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 21);
  Door door(dir);
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  ASSERT_TRUE(door.WaitSysop("Press A Key!")) << door.Describe();
  FloodUnreadTerminal(door);
  ASSERT_TRUE(door.Running()) << door.Describe();
  // What a terminal holds unread before its writer must wait (the line discipline's 4 KiB).
  EXPECT_GE(door.SysopUnread(), 4000u) << "the terminal's buffer should be full";

  door.Mark();
  door.SendCaller("x");
  ASSERT_TRUE(door.WaitCaller("Press A Key For Example Board", 3000)) << door.Describe();
  const double answered = door.SecondsSinceMark();
  EXPECT_LT(answered, 1.0);

  FloodUnreadTerminal(door);
  door.Mark();
  door.Signal(c.sig);
  ExitStatus st = door.WaitExit(5000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_LT(st.seconds, 1.0);
  if (c.code >= 0) {
    EXPECT_EQ(st.signal, 0);
    EXPECT_EQ(st.code, c.code);
  } else {
    EXPECT_EQ(st.signal, c.sig);
  }
  std::printf("unread terminal: caller answered in %.3f s, %s ended the door in %.3f s\n",
              answered, c.name, st.seconds);
}

INSTANTIATE_TEST_SUITE_P(Stops, UnreadTerminal,
                         testing::Values(StopCase{"SIGTERM", SIGTERM, 0},
                                         StopCase{"SIGHUP", SIGHUP, 0},
                                         StopCase{"SIGQUIT", SIGQUIT, -1}),
                         [](const testing::TestParamInfo<StopCase>& i) {
                           return std::string(i.param.name);
                         });

// What the terminal did not take is drawn again, from the console model, once it reads.
TEST(UnreadTerminal, IsRedrawnFromTheModelWhenItReadsAgain) {
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 21);
  Door door(dir);
  ASSERT_TRUE(door.WaitSysop("Press A Key!")) << door.Describe();
  FloodUnreadTerminal(door);
  door.SendCaller("x");
  ASSERT_TRUE(door.WaitCaller("Press A Key For Example Board", 3000)) << door.Describe();
  door.ResumeReadingSysop();
  ASSERT_TRUE(door.WaitSysop("Press A Key For Example Board", 3000)) << door.Describe();
  EXPECT_TRUE(door.sysop().Contains("Your A Registered User!")) << door.Describe();
  EXPECT_TRUE(door.sysop().Contains("ALT-C to Chat")) << door.Describe();
  door.SendCaller("x");
  ExitStatus st = door.WaitExit(3000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_EQ(st.code, 0);
}

}  // namespace
}  // namespace e2e
