#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "donorcheck/program.h"
#include "door/keys.h"
#include "door/session.h"
#include "door/status.h"
#include "platform/pc/console.h"
#include "tests/sim/sim.h"
#include "tests/waiting_door.h"

namespace {

// The fields the wait loops read, as start-up leaves them (ANSI off).
void Prepare(sim::Machine& m, bool local) { PrepareWaitingDoor(m, local); }

// A status refresh rewrites the minutes at column 73 of row 25; a mark there shows
// whether one happened since it was put.
void MarkStatus() { ScreenBuffer()[(24 * 80 + 72) * 2] = '#'; }
bool StatusRefreshed() { return sim::CharAt(73, 25) != '#'; }

int Count(const std::string& s, char c) {
  return static_cast<int>(std::count(s.begin(), s.end(), c));
}

// ---- the pass cycle of GetKey

struct PassCase {
  uint64_t keyAtMs;
  int releases;
  bool refreshed;
};

TEST(GetKeyTest, ReleasesEveryHundredEmptyPassesAndRefreshesEvery4000) {
  // A release takes 25 virtual ms, so a key at t ms is seen after t / 25 releases,
  // that is after t / 25 * 100 empty passes.
  const PassCase cases[] = {
      {0, 0, false}, {25, 1, false}, {975, 39, false}, {1000, 40, true}, {1025, 41, true},
  };
  for (const PassCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "key at " << c.keyAtMs << " ms");
    sim::Machine m;
    sim::Attach(m);
    Prepare(m, true);
    MarkStatus();
    m.LocalKeys(c.keyAtMs, "k");
    uint8_t key = 0;
    GetKey(key);
    EXPECT_EQ(key, 'k');
    EXPECT_EQ(m.hostReleases, c.releases);
    EXPECT_EQ(StatusRefreshed(), c.refreshed);
    EXPECT_TRUE(m.fossil.empty());  // local: the driver is never asked
    EXPECT_FALSE(Session.lastKeyRemote);
  }
}

TEST(GetKeyTest, RefreshAppliesTheTimeLimitAndUsesTheMultitasker) {
  sim::Machine m;
  sim::Attach(m);
  Prepare(m, true);
  Session.desqviewPresent = true;
  Session.minutesAllowed = 2;
  MarkStatus();
  m.LocalKeys(61000, "k");
  uint8_t key = 0;
  GetKey(key);
  EXPECT_EQ(m.hostReleases, 0);
  EXPECT_EQ(m.ints.size(), 61000u / 25);
  EXPECT_TRUE(std::all_of(m.ints.begin(), m.ints.end(), [](const sim::IntCall& c) {
    return c.number == 0x15 && c.ax == 0x1000;
  }));
  // Refreshes come once a virtual second: the last one, at 61 s, shows a minute gone.
  EXPECT_EQ(sim::ScreenRow(25).substr(72, 7), "1 mins ");
}

TEST(GetKeyTest, RemotePassesWatchTheCarrierAndReadTheCaller) {
  sim::Machine m;
  sim::Attach(m);
  Prepare(m, false);
  m.CallerSends(25, "r");
  uint8_t key = 0;
  GetKey(key);
  EXPECT_EQ(key, 'r');
  EXPECT_TRUE(Session.lastKeyRemote);
  EXPECT_EQ(m.hostReleases, 1);
  // 101 passes, each a carrier and a data-ready status call, and one receive.
  EXPECT_EQ(Count(m.FossilFunctions(), '2'), 1);
  EXPECT_GE(m.fossil.size(), 202u);
}

struct BothSidesCase {
  const char* name;
  std::string caller;
  std::string local;
  uint64_t localAtMs;
  uint8_t key;
  bool remote;
};

TEST(GetKeyTest, LocalAndRemoteKeys) {
  const BothSidesCase cases[] = {
      {"caller only", "r", "", 0, 'r', true},
      {"local only", "", "l", 0, 'l', false},
      {"both in one pass: local wins, remote kept", "r", "l", 0, 'l', true},
      {"received 0 is no key", std::string(1, '\0'), "x", 50, 'x', true},
      {"local lone 0 is no key", "", std::string(1, '\0'), 0, 0, false},
  };
  for (const BothSidesCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Machine m;
    if (!c.caller.empty()) m.CallerSends(0, c.caller);
    if (!c.local.empty()) m.LocalKeys(c.localAtMs, c.local);
    m.LocalKeys(500, "z");  // ends a wait the case itself does not end
    sim::Attach(m);         // delivers what is due at 0 before the first pass
    Prepare(m, false);
    uint8_t key = 0;
    GetKey(key);
    EXPECT_EQ(key, c.key ? c.key : 'z');
    EXPECT_EQ(Session.lastKeyRemote, c.remote);
    EXPECT_TRUE(m.callerInput.empty());
    if (c.key) {
      EXPECT_LT(m.nowMs, 500u);
    }
  }
}

TEST(GetKeyTest, ExtendedLocalKeyGivesItsScanCode) {
  sim::Machine m;
  sim::Attach(m);
  Prepare(m, true);
  m.LocalExtended(0, sim::kF1);
  uint8_t key = 0;
  GetKey(key);
  EXPECT_EQ(key, ';');
  EXPECT_FALSE(ConsoleKeyPressed());
}

// ---- the call cycle of KeyWaiting

struct PollCase {
  const char* name;
  bool statusLine;
};

TEST(KeyWaitingTest, ReleasesAt500And5000AndRefreshesAt5000) {
  for (const PollCase& c : {PollCase{"status line on", true}, PollCase{"status line off", false}}) {
    SCOPED_TRACE(c.name);
    sim::Machine m;
    sim::Attach(m);
    Prepare(m, true);
    Session.statusLineEnabled = c.statusLine;
    Session.minutesAllowed = 0;  // a refresh would end the run with the check on
    Session.timeCheckEnabled = false;
    std::vector<int> releases, refreshes;
    MarkStatus();
    for (int call = 1; call <= 10000; ++call) {
      int before = m.hostReleases;
      EXPECT_FALSE(KeyWaiting());
      if (m.hostReleases != before) releases.push_back(call);
      if (StatusRefreshed()) {
        refreshes.push_back(call);
        MarkStatus();
      }
    }
    EXPECT_EQ(releases, (std::vector<int>{500, 5000, 5500, 10000}));
    EXPECT_EQ(refreshes, c.statusLine ? (std::vector<int>{5000, 10000}) : std::vector<int>{});
    EXPECT_EQ(Session.keyPollCount, 0);
    EXPECT_TRUE(m.fossil.empty());
  }
}

TEST(KeyWaitingTest, WaitForKeyPressKeepsTheCallCycleOfKeyWaiting) {
  // Two waits in a row for the caller's keys, one there from the start and one due at
  // 60 virtual ms (each release takes 25): the prompts' wait must make the driver calls,
  // releases and refreshes of a loop of KeyWaiting, its call count carrying over from
  // one wait to the next.
  struct Seen {
    size_t driverCalls;
    int releases;
    bool refreshed;
    uint16_t count;
  };
  auto run = [](bool prompt, bool settled = false) {
    sim::Machine m;
    m.CallerSends(0, "a");
    m.CallerSends(60, "b");
    m.inputSettled = settled;
    sim::Attach(m);
    Prepare(m, false);
    Session.timeCheckEnabled = false;
    std::vector<Seen> seen;
    for (int wait = 0; wait < 2; ++wait) {
      MarkStatus();
      if (prompt) {
        WaitForKeyPress();
      } else {
        while (!KeyWaiting()) {
        }
      }
      seen.push_back({m.fossil.size(), m.hostReleases, StatusRefreshed(), Session.keyPollCount});
    }
    EXPECT_TRUE(m.callerInput.empty());  // both keys were taken
    return seen;
  };
  const std::vector<Seen> loop = run(false), prompt = run(true);
  ASSERT_EQ(prompt.size(), loop.size());
  for (size_t i = 0; i < loop.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "wait " << i);
    EXPECT_EQ(prompt[i].driverCalls, loop[i].driverCalls);
    EXPECT_EQ(prompt[i].releases, loop[i].releases);
    EXPECT_EQ(prompt[i].refreshed, loop[i].refreshed);
    EXPECT_EQ(prompt[i].count, loop[i].count);
  }
  // The first key is taken at the first call; the second after the cycle's refresh.
  EXPECT_EQ(loop[0].count, 1);
  EXPECT_TRUE(loop[1].refreshed);
  // A host that says nothing can arrive before its next look: the calls in between are
  // counted, not made, and the releases, the refresh and the count stay where they were.
  const std::vector<Seen> counted = run(true, true);
  ASSERT_EQ(counted.size(), loop.size());
  for (size_t i = 0; i < loop.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "counted, wait " << i);
    EXPECT_EQ(counted[i].releases, loop[i].releases);
    EXPECT_EQ(counted[i].refreshed, loop[i].refreshed);
    EXPECT_EQ(counted[i].count, loop[i].count);
  }
  EXPECT_LT(counted[1].driverCalls, loop[1].driverCalls / 100);
}

TEST(GetKeyTest, PassesCountedWhileTheHostIsSettledKeepTheirReleasesAndRefreshes) {
  // The same waits as above, the passes made one by one or counted up to each release.
  struct Seen {
    int releases;
    bool refreshed;
    size_t driverCalls;
  };
  const PassCase cases[] = {{25, 1, false}, {1000, 40, true}, {1025, 41, true}, {2000, 80, true}};
  for (const PassCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "key at " << c.keyAtMs << " ms");
    auto run = [&](bool settled) {
      sim::Machine m;
      m.inputSettled = settled;
      sim::Attach(m);
      Prepare(m, false);
      Session.timeCheckEnabled = false;
      MarkStatus();
      m.CallerSends(c.keyAtMs, "k");
      uint8_t key = 0;
      GetKey(key);
      EXPECT_EQ(key, 'k');
      return Seen{m.hostReleases, StatusRefreshed(), m.fossil.size()};
    };
    const Seen made = run(false), counted = run(true);
    EXPECT_EQ(made.releases, c.releases);
    EXPECT_EQ(counted.releases, made.releases);
    EXPECT_EQ(counted.refreshed, made.refreshed);
    EXPECT_EQ(made.refreshed, c.refreshed);
    EXPECT_LT(counted.driverCalls * 10, made.driverCalls);
  }
}

TEST(StatusSteadyTest, RefreshSaysWhenTheMinutesOrTheIdleLimitNextChange) {
  // The start second is 12:00:00 (virtual 0 ms); a refresh 12:00:20.500 has 39.5 s until
  // the minutes change, unless an idle limit or its warning comes sooner.
  struct Case {
    uint16_t idleMinutes;
    uint32_t idleSeconds;
    long long steadyMs;
  };
  for (const Case& c : {Case{0, 0, 39500}, Case{1, 50, 9500}, Case{2, 0, 39500}, Case{1, 59, 500},
                        // The warning, half a minute before the limit, comes first.
                        Case{2, 70, 19500}}) {
    SCOPED_TRACE(testing::Message()
                 << c.idleMinutes << " idle minutes, " << c.idleSeconds << " s idle");
    sim::Machine m;
    sim::Attach(m);
    Prepare(m, true);
    Session.timeCheckEnabled = false;
    m.nowMs = 20500;
    Session.idleMinutes = c.idleMinutes;
    Session.idleSeconds = c.idleSeconds;
    Session.idleLastSecond = 12 * 3600 + 20;
    Session.keySinceIdleCheck = false;
    DrawStatusLine();
    EXPECT_EQ(m.statusSteadyMs, c.steadyMs);
  }
}

TEST(KeyWaitingTest, HitConsumesTheKey) {
  sim::Machine m;
  m.CallerSends(0, "ab");
  sim::Attach(m);
  Prepare(m, false);
  EXPECT_TRUE(KeyWaiting());
  EXPECT_EQ(m.callerInput, "b");
  EXPECT_TRUE(KeyWaiting());
  EXPECT_TRUE(m.callerInput.empty());
  EXPECT_FALSE(KeyWaiting());
  ConsoleQueueKey('c');
  EXPECT_TRUE(KeyWaiting());
  EXPECT_FALSE(ConsoleKeyPressed());
  EXPECT_FALSE(KeyWaiting());
}

// ---- ALT-C: the chat runs inside the wait

TEST(GetKeyTest, AltCRunsAChatAndTheWaitGoesOn) {
  sim::Machine m;
  sim::Attach(m);
  Prepare(m, true);
  m.LocalExtended(0, sim::kAltC);
  m.LocalKeys(10, "hi\x1b");
  m.LocalKeys(200, "z");
  uint8_t key = 0;
  GetKey(key);
  EXPECT_EQ(key, 'z');
  EXPECT_GE(m.nowMs, 200u);
  EXPECT_FALSE(Session.inChat);
  EXPECT_FALSE(Session.chatExitRequested);
  std::string screen = sim::ScreenText();
  EXPECT_NE(screen.find("[You are now in CHAT, ALT-C quits]\nhi\nChat with ya later.."),
            std::string::npos)
      << screen;
}

TEST(GetKeyTest, SecondAltCEndsTheChatUnshown) {
  sim::Machine m;
  sim::Attach(m);
  Prepare(m, true);
  m.LocalExtended(0, sim::kAltC);
  m.LocalKeys(10, "ab");
  m.LocalExtended(20, sim::kAltC);
  m.LocalKeys(200, "z");
  uint8_t key = 0;
  GetKey(key);
  EXPECT_EQ(key, 'z');
  EXPECT_FALSE(Session.inChat);
  EXPECT_FALSE(Session.chatExitRequested);
  std::string screen = sim::ScreenText();
  EXPECT_NE(screen.find("\nab\nChat with ya later.."), std::string::npos) << screen;
  EXPECT_EQ(screen.find('.'), screen.find("..")) << "ALT-C's own character is not shown";
}

TEST(KeyWaitingTest, HitByAltCReturnsOnlyAfterAFurtherKey) {
  sim::Machine m;
  sim::Attach(m);
  Prepare(m, true);
  m.LocalExtended(0, sim::kAltC);
  m.LocalKeys(50, "\x1b");
  m.LocalKeys(300, "k");
  EXPECT_TRUE(KeyWaiting());
  EXPECT_GE(m.nowMs, 300u);
  EXPECT_FALSE(ConsoleKeyPressed());
}

// ---- carrier loss, as whole runs

bool gViaKeyWaiting;

void WaitProgram() {
  Prepare(sim::Current(), false);
  if (gViaKeyWaiting) {
    while (!KeyWaiting()) {
    }
  } else {
    uint8_t key;
    GetKey(key);
  }
  ConsoleWriteLn("went on");
}

TEST(CarrierTest, LossEndsTheRunFromEitherWait) {
  for (bool viaKeyWaiting : {false, true}) {
    SCOPED_TRACE(viaKeyWaiting ? "KeyWaiting" : "GetKey");
    gViaKeyWaiting = viaKeyWaiting;
    sim::Machine m;
    m.CarrierAt(1000, false);
    sim::Result r = sim::Run(m, WaitProgram);
    EXPECT_FALSE(r.stalled);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(Session.hungUp);
    EXPECT_LE(m.nowMs, 1025u);  // noticed at the next pass or call
    std::string screen = sim::ScreenText();
    EXPECT_NE(screen.find("\nUser Hung up!  Returning to BBS!\n"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("went on"), std::string::npos);
    EXPECT_TRUE(m.sent.empty());  // the caller is not told
    EXPECT_EQ(m.sysopLog, std::vector<std::string>{"User Hung up!  Returning to BBS!"});
  }
}

void LocalWaitProgram() {
  Prepare(sim::Current(), true);
  uint8_t key;
  GetKey(key);
  while (!KeyWaiting()) {
  }
  ConsoleWriteLn("went on");
}

TEST(CarrierTest, LocalRunNeverTestsIt) {
  sim::Machine m;
  m.carrier = false;
  m.LocalKeys(100, "a");
  m.LocalKeys(200, "b");
  sim::Result r = sim::Run(m, LocalWaitProgram);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(Session.hungUp);
  EXPECT_NE(sim::ScreenText().find("went on"), std::string::npos);
  EXPECT_TRUE(m.fossil.empty());
}

// While a send waits on a caller who takes nothing, the host runs the door's watch: the
// sysop's Ctrl-Break and the time limit still end the door, the status line refreshes.
struct WatchCase {
  const char* name;
  bool breakKey;
  int16_t minutes;
  int exitCode;
  const char* shown;
};
const WatchCase* gWatch = nullptr;

void WatchProgram() {
  Prepare(sim::Current(), false);
  Session.minutesAllowed = gWatch->minutes;
  if (gWatch->breakKey) ConsoleSignalBreak();
  MarkStatus();
  WatchWhileSending();
  ConsoleWriteLn("went on");
}

TEST(WatchWhileSendingTest, BreakAndTimeLimitStillEndTheDoor) {
  const WatchCase cases[] = {
      {"nothing to act on", false, 60, 0, "went on"},
      {"Ctrl-Break", true, 60, 255, "^C"},
      {"time used up", false, 0, 0, "Your ran outta time!"},
  };
  for (const WatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    gWatch = &c;
    sim::Machine m;
    sim::Result r = sim::Run(m, WatchProgram);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_TRUE(StatusRefreshed() || c.breakKey);
    const std::string screen = sim::ScreenText();
    EXPECT_NE(screen.find(c.shown), std::string::npos) << screen;
    EXPECT_EQ(screen.find("went on") != std::string::npos, c.exitCode == 0 && c.minutes > 0);
  }
}

// The whole door, remote: a caller who hangs up at "Press A Key!" is let go at once,
// not kept until the time limit.
TEST(CarrierTest, HangUpAtTheDoorsPromptEndsTheRun) {
  char dir[] = "/tmp/keys-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_EQ(chdir(dir), 0);
  std::ofstream("KELVANE.CFG", std::ios::binary)
      << "Test Board\r\nAlex Example\r\nDOOR.SYS\r\n0\r\n";
  std::ofstream("LEVEL.CFG", std::ios::binary) << "20\r\n";
  std::string doorSys;
  const char* lines[20] = {"COM1:", "", "", "", "38400", "", "", "", "",   "JOHN Q PUBLIC",
                           "",      "", "", "", "10",    "", "", "", "60", "GR"};
  for (const char* l : lines) doorSys += std::string(l) + "\r\n";
  std::ofstream("DOOR.SYS", std::ios::binary) << doorSys;

  sim::Machine m;
  m.CarrierAt(3000, false);
  sim::Result r = sim::Run(m, DonorCheckMain);
  chdir("/");
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());

  EXPECT_FALSE(r.stalled);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Session.hungUp);
  EXPECT_LT(m.nowMs, 3100u);
  EXPECT_NE(sim::ScreenText().find("User Hung up!  Returning to BBS!"), std::string::npos);
  EXPECT_EQ(sim::ScreenText().find("outta time"), std::string::npos);
  EXPECT_NE(sim::ScreenText().find("Press A Key!"), std::string::npos);
  EXPECT_EQ(m.sent.find("Hung"), std::string::npos);
  // The exit handler still resets the caller's colours and releases the port.
  ASSERT_GE(m.sent.size(), 4u);
  EXPECT_EQ(m.sent.substr(m.sent.size() - 4), "\x1b[0m");
  EXPECT_EQ(m.FossilFunctions().substr(m.FossilFunctions().size() - 5), "08 05");
}

// ---- page pause

TEST(PagePauseTest, BuiltInPromptIsErasedWith23Backspaces) {
  sim::Machine m;
  sim::Attach(m);
  Prepare(m, false);
  Session.lineCount = 24;
  ConsoleGotoXY(1, 5);
  m.LocalKeys(100, "x");
  PagePause();
  EXPECT_EQ(Session.lineCount, 1);
  EXPECT_GE(m.nowMs, 100u);
  // ANSI off: the caller sees the prompt's plain text, the backspaces, nothing else.
  EXPECT_EQ(m.sent, ">> Paused Hit a Key <<" + std::string(23, '\b'));
  EXPECT_EQ(sim::ScreenRow(5), std::string(80, ' '));
  EXPECT_EQ(ConsoleWhereX(), 1);
}

TEST(PagePauseTest, CustomPromptAndColoursGivenBack) {
  struct Case {
    const char* prompt;
    int backspaces;
  } cases[] = {{"|10Wait", 4}, {"|09|15", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    sim::Machine m;
    sim::Attach(m);
    Prepare(m, false);
    Session.ansiEnabled = true;
    Session.currentFg = 3;
    Session.currentBg = 1;
    Session.pausePrompt = c.prompt;
    m.CallerSends(100, "x");
    PagePause();
    EXPECT_EQ(Count(m.sent, '\b'), c.backspaces);
    EXPECT_EQ(Session.currentFg, 3);
    EXPECT_EQ(Session.currentBg, 1);
    const std::string tail = "\x1b[K\x1b[0;36m\x1b[44m";
    ASSERT_GE(m.sent.size(), tail.size());
    EXPECT_EQ(m.sent.substr(m.sent.size() - tail.size()), tail);
  }
}

}  // namespace
