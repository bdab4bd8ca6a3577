// A caller who hangs up, a board that signals the door, a caller who stops reading, and a
// sysop's terminal that vanishes or shrinks: each run ends as a lost carrier does, within
// its bound, and never by a crash.
#include <gtest/gtest.h>

#include <ostream>
#include <signal.h>

#include <cstdio>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

constexpr char kHungUp[] = "User Hung up!  Returning to BBS!";

// Runs the door for a donor (level 21 over 20) until the text shows on the caller's side.
struct Wait {
  const char* name;
  const char* text;   // on the caller's screen when the door waits there
  const char* keys;   // keys the caller sends to get there, one per wait before
};

const Wait kWaits[] = {
    {"Banner", "Press A Key!", ""},
    {"Thanks", "Press A Key For Example Board", "x"},
};

void ExpectLostCarrier(Door& door, const ExitStatus& st, double bound) {
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_EQ(st.signal, 0);
  EXPECT_EQ(st.code, 0);
  EXPECT_LT(st.seconds, bound) << door.Describe();
  EXPECT_TRUE(door.sysop().Contains(kHungUp)) << door.Describe();
  EXPECT_EQ(door.callerBytes().find("Hung up"), std::string::npos);
}

struct HangUpCase {
  Wait wait;
  Link link;
  const char* linkName;
};
void PrintTo(const HangUpCase& c, std::ostream* os) { *os << c.wait.name << "/" << c.linkName; }

class HangUp : public testing::TestWithParam<HangUpCase> {};

TEST_P(HangUp, AtEachWaitEndsTheRunWithinASecond) {
  const HangUpCase& c = GetParam();
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 21);
  DoorOptions o;
  o.link = c.link;
  if (c.link == Link::kInheritedFd) o.ports = "*=fd:{fd}";
  if (c.link == Link::kTcp) o.ports = "*=tcp:127.0.0.1:{port}";
  Door door(dir, o);
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  for (const char* k = c.wait.keys; *k; ++k) {
    door.SendCaller(std::string(1, *k));
    ASSERT_TRUE(door.WaitCaller(c.wait.text)) << door.Describe();
  }
  door.Pump(200);
  door.Mark();
  door.HangUp();
  ExitStatus st = door.WaitExit(5000);
  ExpectLostCarrier(door, st, 1.0);
  std::printf("hang-up at %s over %s: ended after %.3f s\n", c.wait.name, c.linkName,
              st.seconds);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, HangUp,
    testing::Values(HangUpCase{kWaits[0], Link::kSocket, "socket"},
                    HangUpCase{kWaits[1], Link::kSocket, "socket"},
                    HangUpCase{kWaits[0], Link::kPty, "pty"},
                    HangUpCase{kWaits[1], Link::kPty, "pty"},
                    HangUpCase{kWaits[0], Link::kInheritedFd, "fd"},
                    HangUpCase{kWaits[0], Link::kTcp, "tcp"}),
    [](const testing::TestParamInfo<HangUpCase>& i) {
      return std::string(i.param.wait.name) + "_" + i.param.linkName;
    });

// SIGHUP and SIGTERM from the board: a lost carrier, with the link still standing, so the
// caller's colours are reset on the way out.
TEST(BoardSignal, EndsTheRunLikeALostCarrier) {
  for (int sig : {SIGHUP, SIGTERM}) {
    SCOPED_TRACE(sig == SIGHUP ? "SIGHUP" : "SIGTERM");
    Scratch dir;
    WriteBoard(dir, 20, "John Public", 21);
    Door door(dir);
    ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
    door.Pump(200);
    door.Mark();
    door.Signal(sig);
    ExitStatus st = door.WaitExit(5000);
    ExpectLostCarrier(door, st, 1.0);
    std::printf("signal %d at the banner: ended after %.3f s\n", sig, st.seconds);
  }
}

// The board's signal leaves the caller's connection standing, so the exit handler's
// colour reset can and should still reach the caller.
TEST(BoardSignal, ResetsTheCallersColoursOnTheStandingLink) {
  for (int sig : {SIGHUP, SIGTERM}) {
    SCOPED_TRACE(sig == SIGHUP ? "SIGHUP" : "SIGTERM");
    Scratch dir;
    WriteBoard(dir, 20, "John Public", 21);
    Door door(dir);
    ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
    door.Pump(200);
    size_t before = door.callerBytes().size();
    door.Signal(sig);
    ExitStatus st = door.WaitExit(5000);
    ASSERT_TRUE(st.exited);
    EXPECT_NE(door.callerBytes().find("\x1b[0m", before), std::string::npos)
        << "nothing after the signal: " << door.callerBytes().substr(before);
  }
}

// The sysop breaks in with ALT-C; both sides type; then the caller hangs up mid-chat.
TEST(Chat, BothSidesTypeAndAHangUpEndsIt) {
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 21);
  Door door(dir);
  ASSERT_TRUE(door.WaitSysop("Press A Key!")) << door.Describe();
  door.SendLocal("\x1b" "c");
  ASSERT_TRUE(door.WaitCaller("[You are now in CHAT, ALT-C quits]")) << door.Describe();
  ASSERT_TRUE(door.WaitSysop("[You are now in CHAT, ALT-C quits]")) << door.Describe();
  door.SendLocal("Hello");
  ASSERT_TRUE(door.WaitCaller("Hello")) << door.Describe();
  door.SendCaller(" there");
  ASSERT_TRUE(door.WaitSysop("Hello there")) << door.Describe();
  ASSERT_TRUE(door.WaitCaller("Hello there")) << door.Describe();
  door.Mark();
  door.HangUp();
  ExitStatus st = door.WaitExit(5000);
  ExpectLostCarrier(door, st, 1.0);
}

// A chat that ends with ESC goes back to the interrupted wait.
TEST(Chat, EscapeGoesBackToTheWait) {
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 21);
  Door door(dir);
  ASSERT_TRUE(door.WaitSysop("Press A Key!")) << door.Describe();
  door.SendLocal("\x1b" "c");
  ASSERT_TRUE(door.WaitCaller("[You are now in CHAT, ALT-C quits]")) << door.Describe();
  door.SendCaller("hi\x1b");
  ASSERT_TRUE(door.WaitCaller("Chat with ya later..")) << door.Describe();
  ASSERT_TRUE(door.WaitSysop("Chat with ya later..")) << door.Describe();
  door.Pump(300);
  EXPECT_TRUE(door.Running()) << "the banner's wait goes on after the chat";
  EXPECT_FALSE(door.caller().Contains("Registered"));
  door.SendCaller("x");
  ASSERT_TRUE(door.WaitCaller("Press A Key For Example Board")) << door.Describe();
  door.SendCaller("x");
  ExitStatus st = door.WaitExit(3000);
  ASSERT_TRUE(st.exited);
  EXPECT_EQ(st.code, 0);
}

// Delay polls nothing, so a caller who hangs up during the appeal is noticed at the
// register prompt's wait: the door must get there and end, not die on the dead link.
TEST(HangUpDuringAppeal, EndsAtTheNextWait) {
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 20);
  Door door(dir);
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  door.SendCaller("x");
  ASSERT_TRUE(door.WaitCaller("It Costs Alot To Run A BBS!", 6000)) << door.Describe();
  door.Mark();
  door.HangUp();
  ExitStatus st = door.WaitExit(25000);
  ExpectLostCarrier(door, st, 18.0);
  EXPECT_TRUE(door.sysop().Contains("Please Register...Press A Key To Goto BBS"))
      << "the appeal runs on to its wait on the sysop's screen" << door.Describe();
  std::printf("hang-up during the appeal: ended %.2f s later\n", st.seconds);
}

// A caller who stops reading while a screen file of several megabytes goes out: the door
// blocks on the full link, and must come loose when the carrier goes (the caller hangs
// up, or the board sends SIGHUP).
class StalledCaller : public testing::TestWithParam<int> {};

// Showing the rest of the file locally takes several times longer in the sanitizers' build.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kLocalWorkSlowdown = 5.0;
#else
constexpr double kLocalWorkSlowdown = 1.0;
#endif

TEST_P(StalledCaller, DoorComesLooseWhenTheCarrierGoes) {
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 20);
  std::string big;
  big.reserve(4 << 20);
  while (big.size() < (4u << 20)) big += "\x1b[1;3" + std::to_string(big.size() % 7 + 1) + "m\xdb\xdb\xb1\xb0 stalled caller line\r\n";
  dir.Write("UNREG.ANS", big);
  Door door(dir);
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  door.StopReadingCaller();
  door.SendCaller("x");
  door.Pump(1500);
  ASSERT_TRUE(door.Running()) << door.Describe();
  EXPECT_FALSE(door.sysop().Contains("It Costs Alot")) << "the door is held by the full link";
  door.Mark();
  if (GetParam() == 0)
    door.HangUp();
  else
    door.Signal(GetParam());
  ExitStatus st = door.WaitExit(70000);
  // What remains: the rest of the file locally, the appeal's 18 s of delays, the wait.
  ExpectLostCarrier(door, st, 18.0 + 7.0 * kLocalWorkSlowdown);
  std::printf("stalled caller, %s: ended %.2f s later\n",
              GetParam() == 0 ? "hang-up" : "SIGHUP", st.seconds);
}

INSTANTIATE_TEST_SUITE_P(Carrier, StalledCaller, testing::Values(0, SIGHUP),
                         [](const testing::TestParamInfo<int>& i) {
                           return std::string(i.param == 0 ? "HangUp" : "Sighup");
                         });

// The sysop's terminal vanishes (its window is closed): no crash; the run ends normally
// or goes on for the caller until the caller is done.
TEST(SysopTerminal, VanishingDoesNotCrashTheDoor) {
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 21);
  Door door(dir);
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  door.CloseSysopTerminal();
  door.Pump(500);
  if (door.Running()) {
    door.SendCaller("x");
    door.WaitCaller("Press A Key For Example Board", 3000);
    door.SendCaller("x");
  }
  ExitStatus st = door.WaitExit(5000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_EQ(st.signal, 0);
  EXPECT_EQ(st.code, 0);
}

// A sysop's window far smaller than the PC screen, from the start and by a resize: the
// caller's run is untouched.
TEST(SysopTerminal, TinyWindowDoesNotDisturbTheRun) {
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 21);
  DoorOptions o;
  o.sysopRows = 5;
  o.sysopCols = 10;
  Door door(dir, o);
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  door.ResizeSysop(3, 4);
  door.Pump(200);
  door.ResizeSysop(10, 5);
  door.Pump(200);
  door.SendCaller("x");
  ASSERT_TRUE(door.WaitCaller("Press A Key For Example Board")) << door.Describe();
  door.ResizeSysop(25, 80);
  door.SendCaller("x");
  ExitStatus st = door.WaitExit(3000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_EQ(st.signal, 0);
  EXPECT_EQ(st.code, 0);
}

}  // namespace
}  // namespace e2e
