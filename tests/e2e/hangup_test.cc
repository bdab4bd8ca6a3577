// A caller who hangs up, a board that signals the door, a caller who stops reading, and a
// sysop's terminal that vanishes or shrinks: each run ends as a lost carrier does, within
// its bound, and never by a crash.
#include <gtest/gtest.h>

#include <signal.h>
#include <ostream>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

constexpr char kHungUp[] = "User Hung up!  Returning to BBS!";

// Runs the door for a donor (level 21 over 20) until the text shows on the caller's side.
struct Wait {
  const char* name;
  const char* text;  // on the caller's screen when the door waits there
  const char* keys;  // keys the caller sends to get there, one per wait before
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
  std::printf("hang-up at %s over %s: ended after %.3f s\n", c.wait.name, c.linkName, st.seconds);
}

INSTANTIATE_TEST_SUITE_P(Waits, HangUp,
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

// A board whose log reader has stopped: the door's lines to its log wait a moment at
// most, so the run goes on and a stop request still ends it within a second.
TEST(BoardSignal, FullBoardLogHoldsNothing) {
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 21);
  DoorOptions o;
  o.boardLogFull = true;
  Door door(dir, o);
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  door.Pump(200);
  door.Mark();
  door.Signal(SIGTERM);
  ExitStatus st = door.WaitExit(5000);
  ExpectLostCarrier(door, st, 1.0);
  std::printf("stop request with the board's log full: ended after %.3f s\n", st.seconds);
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

// A run whose port does not open pauses on its message for the sysop; the board's stop
// request still ends it within a second, though there is no carrier to lose.
TEST(BoardSignal, EndsTheMessageThatNoPortOpened) {
  for (int sig : {SIGHUP, SIGTERM}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    Scratch dir;
    WriteBoard(dir, 20, "John Public", 21);
    DoorOptions o;
    o.ports = "*=none";
    Door door(dir, o);
    for (int i = 0; i < 500 && door.log().find("FOSSIL DRIVER") == std::string::npos; ++i)
      door.Pump(10);
    ASSERT_NE(door.log().find("You need a FOSSIL DRIVER"), std::string::npos) << door.Describe();
    door.Mark();
    door.Signal(sig);
    ExitStatus st = door.WaitExit(5000);
    ASSERT_TRUE(st.exited) << door.Describe();
    EXPECT_EQ(st.signal, 0);
    EXPECT_EQ(st.code, 0);
    EXPECT_LT(st.seconds, 1.0);
  }
}

// A signal that ends the process by its own action (the board's SIGQUIT, or a crash):
// the caller's pseudo-terminal, which the board goes on using, is given back as it was
// found, as is the sysop's.
TEST(FatalSignal, GivesBothTerminalsBack) {
  for (int sig : {SIGQUIT, SIGABRT}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    Scratch dir;
    WriteBoard(dir, 20, "John Public", 21);
    DoorOptions o;
    o.link = Link::kPty;
    Door door(dir, o);
    ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
    ASSERT_TRUE(door.WaitSysop("Press A Key!")) << door.Describe();
    struct termios t;
    ASSERT_TRUE(door.CallerTerminalModes(t));
    ASSERT_EQ(t.c_lflag & ICANON, 0u) << "raw while the door runs";
    ASSERT_TRUE(door.SysopTerminalRaw());
    door.Signal(sig);
    ExitStatus st = door.WaitExit(5000);
    ASSERT_TRUE(st.exited) << door.Describe();
    EXPECT_EQ(st.signal, sig);
    ASSERT_TRUE(door.CallerTerminalModes(t));
    EXPECT_NE(t.c_lflag & ICANON, 0u) << "the caller's terminal left raw";
    EXPECT_FALSE(door.SysopTerminalRaw());
  }
}

// The sysop breaks in with ALT-C; both sides type; then the caller hangs up mid-chat.
TEST(Chat, BothSidesTypeAndAHangUpEndsIt) {
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 21);
  Door door(dir);
  ASSERT_TRUE(door.WaitSysop("Press A Key!")) << door.Describe();
  door.SendLocal(
      "\x1b"
      "c");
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
  door.SendLocal(
      "\x1b"
      "c");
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

// A screen file of about `bytes` bytes in numbered, coloured lines ("line 000042"), so
// that a test can tell how far each side has got.
std::string NumberedScreen(size_t bytes) {
  std::string big;
  big.reserve(bytes + 64);
  char line[64];
  for (int n = 0; big.size() < bytes; ++n) {
    std::snprintf(line, sizeof line, "\x1b[1;3%dm\xdb\xdb\xb1\xb0 line %06d\r\n", n % 7 + 1, n);
    big += line;
  }
  return big;
}

// The highest line number of NumberedScreen on the screen, -1 when none shows.
int HighestLine(const Screen& screen) {
  int best = -1;
  for (int r = 0; r < screen.rows(); ++r) {
    std::string row = screen.Row(r);
    for (size_t at = row.find("line "); at != std::string::npos; at = row.find("line ", at + 1)) {
      int n = -1;
      if (std::sscanf(row.c_str() + at, "line %d", &n) == 1 && n > best) best = n;
    }
  }
  return best;
}

// Waits until the caller's bytes, without their escape sequences, hold the text: for runs
// whose caller's side is not decoded (big screens).
bool WaitCallerText(Door& door, std::string_view text, int timeoutMs = 5000) {
  auto plain = [&] {
    std::string out;
    const std::string& raw = door.callerBytes();
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\x1b') {
        out += raw[i];
        continue;
      }
      while (i + 1 < raw.size() && !std::isalpha(static_cast<unsigned char>(raw[i + 1]))) ++i;
      ++i;  // the final letter
    }
    return out;
  };
  for (int waited = 0; plain().find(text) == std::string::npos; waited += 20) {
    if (waited >= timeoutMs) return false;
    door.Pump(20);
  }
  return true;
}

// Where the door is when the stop comes: in one of the appeal's delays, inside a 20 MB
// screen display to a caller who reads, inside a send stuck on a caller who does not.
enum class Place { kAppealDelay, kLongDisplay, kStuckSend };
struct StopCase {
  Place place;
  int signal;  // 0: the caller's link is closed
  const char* name;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

constexpr size_t kBigScreen = 20u << 20;

class StopAnywhere : public testing::TestWithParam<StopCase> {};

TEST_P(StopAnywhere, EndsTheDoorWithinASecond) {
  const StopCase& c = GetParam();
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 20);
  if (c.place != Place::kAppealDelay) dir.Write("UNREG.ANS", NumberedScreen(kBigScreen));
  DoorOptions o;
  o.decodeCaller = c.place == Place::kAppealDelay;  // the raw bytes tell how far it got
  Door door(dir, o);
  ASSERT_TRUE(WaitCallerText(door, "Press A Key!")) << door.Describe();
  switch (c.place) {
    case Place::kAppealDelay:
      door.SendCaller("x");
      ASSERT_TRUE(door.WaitCaller("It Costs Alot To Run A BBS!", 6000)) << door.Describe();
      break;
    case Place::kLongDisplay:
      door.SendCaller("x");
      ASSERT_TRUE(door.WaitCallerRaw("line 020000", 10000)) << door.Describe();
      break;
    case Place::kStuckSend:
      door.StopReadingCaller();
      door.SendCaller("x");
      door.Pump(1500);
      break;
  }
  ASSERT_TRUE(door.Running()) << door.Describe();
  ASSERT_EQ(door.callerBytes().find("Your an unregistered"), std::string::npos)
      << "the stop must come before the appeal";
  door.Mark();
  if (c.signal == 0)
    door.HangUp();
  else
    door.Signal(c.signal);
  ExitStatus st = door.WaitExit(30000);
  ExpectLostCarrier(door, st, 1.0);
  if (c.place != Place::kAppealDelay) {
    EXPECT_FALSE(door.sysop().Contains("Your an unregistered"))
        << "the door ended inside the display" << door.Describe();
  }
  std::printf("%s: ended after %.3f s\n", c.name, st.seconds);
}

INSTANTIATE_TEST_SUITE_P(
    Places, StopAnywhere,
    testing::Values(StopCase{Place::kAppealDelay, SIGTERM, "AppealDelay_SIGTERM"},
                    StopCase{Place::kAppealDelay, SIGHUP, "AppealDelay_SIGHUP"},
                    StopCase{Place::kAppealDelay, 0, "AppealDelay_LinkClosed"},
                    StopCase{Place::kLongDisplay, SIGTERM, "LongDisplay_SIGTERM"},
                    StopCase{Place::kLongDisplay, SIGHUP, "LongDisplay_SIGHUP"},
                    StopCase{Place::kLongDisplay, 0, "LongDisplay_LinkClosed"},
                    StopCase{Place::kStuckSend, SIGTERM, "StuckSend_SIGTERM"},
                    StopCase{Place::kStuckSend, SIGHUP, "StuckSend_SIGHUP"},
                    StopCase{Place::kStuckSend, 0, "StuckSend_LinkClosed"}),
    [](const testing::TestParamInfo<StopCase>& i) { return std::string(i.param.name); });

// A caller who stops reading in the middle of a long screen: the sysop's screen goes on
// following what the caller was sent, and the sysop's Ctrl-C ends the door at once.
TEST(StalledCaller, SysopSeesTheScreenAndCtrlCEndsTheDoor) {
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 20);
  dir.Write("UNREG.ANS", NumberedScreen(4u << 20));
  DoorOptions o;
  o.decodeCaller = false;
  Door door(dir, o);
  ASSERT_TRUE(WaitCallerText(door, "Press A Key!")) << door.Describe();
  door.StopReadingCaller();
  door.SendCaller("x");
  door.Pump(1500);
  ASSERT_TRUE(door.Running()) << door.Describe();
  EXPECT_GT(HighestLine(door.sysop()), 0)
      << "the console is drawn while the send waits" << door.Describe();
  door.Mark();
  door.SendLocal("\x03");
  ExitStatus st = door.WaitExit(5000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_EQ(st.code, 255);
  EXPECT_LT(st.seconds, 1.0) << door.Describe();
  std::printf("stalled caller, Ctrl-C: ended after %.3f s\n", st.seconds);
}

// The sysop's Ctrl-C (SIGINT) in a remote run with no terminal to show the door on: a
// door that sleeps until its next minute, nobody watching, still ends at once with the
// break's code, at the banner's prompt and at the next.
struct BreakCase {
  Link link;
  const char* name;
  const char* ports;
};
void PrintTo(const BreakCase& c, std::ostream* os) { *os << c.name; }

class HeadlessBreak : public testing::TestWithParam<BreakCase> {};

TEST_P(HeadlessBreak, EndsTheDoorWithinASecond) {
  const BreakCase& c = GetParam();
  for (const Wait& w : kWaits) {
    SCOPED_TRACE(w.name);
    Scratch dir;
    WriteBoard(dir, 20, "John Public", 21);
    DoorOptions o;
    o.link = c.link;
    o.ports = c.ports;
    o.sysopTerminal = false;
    Door door(dir, o);
    ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
    for (const char* k = w.keys; *k; ++k) {
      door.SendCaller(std::string(1, *k));
      ASSERT_TRUE(door.WaitCaller(w.text)) << door.Describe();
    }
    door.Pump(1500);  // past the first second's refresh: the door is in its long sleep
    ASSERT_TRUE(door.Running()) << door.Describe();
    door.Mark();
    door.Signal(SIGINT);
    ExitStatus st = door.WaitExit(5000);
    ASSERT_TRUE(st.exited) << door.Describe();
    EXPECT_EQ(st.signal, 0);
    EXPECT_EQ(st.code, 255);
    EXPECT_LT(st.seconds, 1.0) << door.Describe();
    std::printf("SIGINT at %s over %s, no terminal: ended after %.3f s\n", w.name, c.name,
                st.seconds);
  }
}

INSTANTIATE_TEST_SUITE_P(Links, HeadlessBreak,
                         testing::Values(BreakCase{Link::kSocket, "socket", ""},
                                         BreakCase{Link::kInheritedFd, "fd", "*=fd:{fd}"},
                                         BreakCase{Link::kTcp, "tcp", "*=tcp:127.0.0.1:{port}"}),
                         [](const testing::TestParamInfo<BreakCase>& i) {
                           return std::string(i.param.name);
                         });

// The port's no-progress bound: a caller who takes nothing for that long is a lost
// carrier; one who keeps taking a little, more slowly than the door sends, is not.
TEST(StalledCaller, NoProgressBoundDropsOnlyACallerWhoTakesNothing) {
  constexpr int kBoundSeconds = 1;
  for (bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "a caller who reads slowly" : "a caller who reads nothing");
    Scratch dir;
    WriteBoard(dir, 20, "John Public", 20);
    dir.Write("UNREG.ANS", NumberedScreen(4u << 20));
    DoorOptions o;
    o.decodeCaller = false;
    o.ports = "*=stdio,stall=" + std::to_string(kBoundSeconds);
    Door door(dir, o);
    ASSERT_TRUE(WaitCallerText(door, "Press A Key!")) << door.Describe();
    door.StopReadingCaller();
    door.Mark();
    door.SendCaller("x");
    if (!trickle) {
      ExitStatus st = door.WaitExit(10000);
      // The link fills first (a fraction of a second), then the bound runs.
      ExpectLostCarrier(door, st, kBoundSeconds + 2.0);
      EXPECT_GE(st.seconds, kBoundSeconds) << door.Describe();
      std::printf("no progress for %d s: ended after %.3f s\n", kBoundSeconds, st.seconds);
      continue;
    }
    // 16 KB every 50 ms, far slower than the door sends: its sends keep waiting, and
    // each wait sees the link move.
    while (door.SecondsSinceMark() < 4 * kBoundSeconds) {
      door.ReadCaller(16 * 1024);
      door.Pump(50);
    }
    EXPECT_LT(door.callerBytes().size(), 3u << 20) << "the send must still be waiting";
    EXPECT_TRUE(door.Running()) << door.Describe();
    EXPECT_FALSE(door.sysop().Contains(kHungUp)) << door.Describe();
    door.HangUp();
    EXPECT_TRUE(door.WaitExit(5000).exited);
  }
}

// During a long display to a caller who reads at a modest rate, the sysop's screen
// follows: it shows lines near those the caller has, not the screen before the display.
TEST(LongDisplay, SysopScreenFollowsTheCaller) {
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 20);
  dir.Write("UNREG.ANS", NumberedScreen(kBigScreen));
  DoorOptions o;
  o.decodeCaller = false;
  Door door(dir, o);
  ASSERT_TRUE(WaitCallerText(door, "Press A Key!")) << door.Describe();
  door.StopReadingCaller();
  door.SendCaller("x");
  // About 3 MB a second: the whole display would take several seconds.
  while (door.callerBytes().size() < (3u << 20) && door.SecondsSinceStart() < 20) {
    door.ReadCaller(64 * 1024);
    door.Pump(20);
  }
  ASSERT_TRUE(door.Running()) << door.Describe();
  door.Pump(200);
  const size_t got = door.callerBytes().size();
  const int callerLine = static_cast<int>(CountOf(door.callerBytes(), "\r\n"));
  const int sysopLine = HighestLine(door.sysop());
  ASSERT_LT(got, kBigScreen / 2) << "the display is still under way";
  // The door's console runs ahead of the caller by what waits in the buffers.
  EXPECT_GT(sysopLine, callerLine - 2000) << door.Describe();
  std::printf("caller at line %d, sysop's screen at line %d\n", callerLine, sysopLine);
  door.HangUp();
  EXPECT_TRUE(door.WaitExit(5000).exited);
}

// A local run (the sysop's own terminal, no caller) told to stop in the middle of a long
// display ends as well, drawn up to that point.
TEST(LongDisplay, LocalRunStopsWithinASecond) {
  Scratch dir;
  dir.Write("KELVANE.CFG", ConfigFile());
  dir.Write("LEVEL.CFG", "255\r\n");  // a local log-in has level 255: not a donor
  // Without a caller the display runs at the interpreter's pace: a bigger file, so that
  // the stop surely comes in the middle of it.
  dir.Write("UNREG.ANS", NumberedScreen(3 * kBigScreen));
  DoorOptions o;
  o.link = Link::kNone;
  o.args = {"/L"};
  Door door(dir, o);
  ASSERT_TRUE(door.WaitSysop("Enter your name")) << door.Describe();
  door.SendLocal("\r");
  ASSERT_TRUE(door.WaitSysop("Press A Key!")) << door.Describe();
  door.SendLocal("x");
  for (int i = 0; i < 500 && HighestLine(door.sysop()) < 0; ++i) door.Pump(5);
  ASSERT_GE(HighestLine(door.sysop()), 0) << "the display is drawn as it goes" << door.Describe();
  door.Mark();
  door.Signal(SIGTERM);
  ExitStatus st = door.WaitExit(10000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_EQ(st.code, 0);
  EXPECT_LT(st.seconds, 1.0) << door.Describe();
  EXPECT_FALSE(door.sysop().Contains("Your an unregistered")) << door.Describe();
  std::printf("local run, SIGTERM in the display at line %d: ended after %.3f s\n",
              HighestLine(door.sysop()), st.seconds);
}

// The board closes the pipe it reads the door's output from while the door waits at a
// prompt: a lost carrier, noticed at once though no output is pending.
TEST(PipeLink, ClosedReaderAtAPromptIsALostCarrier) {
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 21);
  DoorOptions o;
  o.link = Link::kPipes;
  Door door(dir, o);
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  door.Pump(300);
  door.Mark();
  door.CloseCallerReadingEnd();
  ExitStatus st = door.WaitExit(5000);
  ExpectLostCarrier(door, st, 1.0);
}

// A caller who typed ahead more than the receive buffer holds and then hangs up while
// the door sits in one of the appeal's delays: the keys nobody reads yet do not hide the
// hang-up.
struct TypeAheadCase {
  Link link;
  const char* name;
};
void PrintTo(const TypeAheadCase& c, std::ostream* os) { *os << c.name; }

class TypeAhead : public testing::TestWithParam<TypeAheadCase> {};

TEST_P(TypeAhead, HangUpInADelayEndsTheDoorWithinASecond) {
  const TypeAheadCase& c = GetParam();
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 20);
  DoorOptions o;
  o.link = c.link;
  if (c.link == Link::kTcp) o.ports = "*=tcp:127.0.0.1:{port}";
  Door door(dir, o);
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  door.SendCaller(std::string(30000, 'x'));
  ASSERT_TRUE(door.WaitCaller("Your an unregistered member!")) << door.Describe();
  door.Pump(200);
  door.Mark();
  if (c.link == Link::kPipes)
    door.CloseCallerFeedingEnd();  // the board still reads what the door sends
  else
    door.HangUp();
  ExitStatus st = door.WaitExit(20000);
  ExpectLostCarrier(door, st, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Links, TypeAhead,
                         testing::Values(TypeAheadCase{Link::kSocket, "socket"},
                                         TypeAheadCase{Link::kTcp, "tcp"},
                                         TypeAheadCase{Link::kPipes, "pipes"}),
                         [](const testing::TestParamInfo<TypeAheadCase>& i) {
                           return std::string(i.param.name);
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
