// A caller who walks away is put out after a few minutes without a key, warned once
// shortly before, unless the sysop turns it off. The minutes pass on a fast clock
// (libfaketime); without it the test skips.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/fake_clock.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

constexpr char kWarning[] =
    "\r\nAre you there? Press a key within 30 seconds or you go back to the BBS.\r\n";

TEST(Inactivity, ByDefaultAWaitingCallerIsWarnedThenPutOutUnlessTurnedOff) {
  struct Case {
    const char* ini;  // donorcheck.ini, "" for none
    bool putOut;      // by the inactivity time-out; otherwise his six minutes run out
  } cases[] = {{"", true}, {"idle_minutes = 0\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.ini ? c.ini : "nothing set");
    Scratch dir;
    WriteBoard(dir, 20, "John Public", 21, 6);
    if (*c.ini) dir.Write("donorcheck.ini", c.ini);
    DoorOptions o;
    if (!FastClock(o, 100)) GTEST_SKIP() << "libfaketime is not installed";
    Door door(dir, o);
    ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
    door.Mark();
    ExitStatus st = door.WaitExit(15000);
    ASSERT_TRUE(st.exited) << door.Describe();
    EXPECT_EQ(st.code, 0);
    // Five minutes on the door's clock are three real seconds; its six minutes, 3.6.
    EXPECT_GT(st.seconds, c.putOut ? 2.5 : 3.2) << door.Describe();
    EXPECT_EQ(CountOf(door.callerBytes(), kWarning), c.putOut ? 1u : 0u) << door.Describe();
    EXPECT_EQ(door.log().find(", time-out (inactivity), ") != std::string::npos, c.putOut)
        << door.log();
    EXPECT_EQ(door.log().find(", time-out, ") != std::string::npos, !c.putOut) << door.log();
    EXPECT_TRUE(door.sysop().Contains("Your ran outta time!")) << door.Describe();
  }
}

}  // namespace
}  // namespace e2e
