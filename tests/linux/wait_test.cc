// The wait core: flushers before every wait in their order with the drawing last,
// sources and their callbacks, signals ending a sleep, dead descriptors, the gated look.
#include "platform/process/wait_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/pc/host.h"
#include "platform/process/linux.h"

namespace {

std::string gLog;
void FlushA() { gLog += 'A'; }
void FlushB() { gLog += 'B'; }
void Draw() { gLog += 'D'; }

int gFd[2] = {-1, -1};
std::string gRead;
short gRevents = 0;
int gCalls = 0;
void OnReady(short revents) {
  ++gCalls;
  gRevents = revents;
  char buf[64];
  ssize_t n = read(gFd[0], buf, sizeof buf);
  if (n > 0) gRead.append(buf, static_cast<size_t>(n));
}

struct PipeSource {
  PipeSource() {
    EXPECT_EQ(pipe(gFd), 0);
    gRead.clear();
    gCalls = 0;
    gRevents = 0;
    WaitAddSource(gFd[0], POLLIN, OnReady);
  }
  ~PipeSource() {
    WaitRemoveSource(gFd[0]);
    close(gFd[0]);
    if (gFd[1] >= 0) close(gFd[1]);
  }
};

TEST(Wait, FlushersRunBeforeEveryWaitInOrderWithTheDrawingLast) {
  WaitSetDrawFlusher(Draw);  // set first, still runs last
  WaitAddFlusher(FlushA);
  WaitAddFlusher(FlushB);
  WaitAddFlusher(FlushA);  // once only
  gLog.clear();
  WaitForInput(0);
  EXPECT_EQ(gLog, "ABD");
  WaitFlushAll();
  EXPECT_EQ(gLog, "ABDABD");
}

TEST(Wait, ReadySourceIsToldAndTimeoutsWait) {
  PipeSource p;
  long long t0 = WaitNowMs();
  EXPECT_FALSE(WaitForInput(60));
  EXPECT_GE(WaitNowMs() - t0, 55);
  ASSERT_EQ(write(gFd[1], "hi", 2), 2);
  EXPECT_TRUE(WaitForInput(-1));
  EXPECT_EQ(gRead, "hi");
  EXPECT_TRUE(gRevents & POLLIN);
}

void OnAlarm(int) {}

TEST(Wait, SignalEndsTheSleepEarly) {
  struct sigaction sa {};
  sa.sa_handler = OnAlarm;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);  // no SA_RESTART
  struct itimerval it {};
  it.it_value.tv_usec = 50000;
  setitimer(ITIMER_REAL, &it, nullptr);
  long long t0 = WaitNowMs();
  EXPECT_FALSE(WaitForInput(5000));
  EXPECT_LT(WaitNowMs() - t0, 2000);
}

// A stop request that comes while the door works (between its look at the flag and its
// next sleep), or during the flushers' writes, must not leave that sleep to its timeout:
// the board would wait a second, or for ever, for its node.
bool gStopInFlush = false;
void StopInFlush() {
  if (!gStopInFlush) return;
  gStopInFlush = false;
  raise(SIGTERM);
}

TEST(Wait, SignalBeforeTheSleepEndsItAtOnceAndOnlyOnce) {
  LinuxWatchHangupSignals();  // the door's handler: notes the request, nothing more
  WaitAddFlusher(StopInFlush);
  for (bool inFlusher : {false, true}) {
    SCOPED_TRACE(inFlusher ? "in a flusher" : "before the wait");
    if (inFlusher) {
      gStopInFlush = true;
    } else {
      raise(SIGTERM);
    }
    long long t0 = WaitNowMs();
    EXPECT_FALSE(WaitForInput(3000));
    EXPECT_LT(WaitNowMs() - t0, 1000);
    t0 = WaitNowMs();
    EXPECT_FALSE(WaitForInput(80));  // answered: the next wait sleeps again
    EXPECT_GE(WaitNowMs() - t0, 75);
  }
  EXPECT_TRUE(LinuxHangupRequested());
}

TEST(Wait, HungUpSourceIsToldOnceThenLeftOut) {
  PipeSource p;
  close(gFd[1]);
  gFd[1] = -1;
  EXPECT_TRUE(WaitForInput(1000));
  EXPECT_EQ(gCalls, 1);
  EXPECT_TRUE(gRevents & POLLHUP);
  long long t0 = WaitNowMs();
  EXPECT_FALSE(WaitForInput(50));  // sleeps: the dead pipe does not wake it
  EXPECT_GE(WaitNowMs() - t0, 45);
  EXPECT_EQ(gCalls, 1);
}

// Many more sources than the usual few: none is dropped, the last added is watched too.
constexpr int kManySources = 20;
int gMany[kManySources][2];
int gManyTold[kManySources];
void OnAnyOfMany(short) {
  for (int i = 0; i < kManySources; ++i) {
    char c;
    if (read(gMany[i][0], &c, 1) == 1) ++gManyTold[i];
  }
}

TEST(Wait, EverySourceIsWatchedHoweverMany) {
  for (int i = 0; i < kManySources; ++i) {
    ASSERT_EQ(pipe2(gMany[i], O_NONBLOCK), 0);
    gManyTold[i] = 0;
    WaitAddSource(gMany[i][0], POLLIN, OnAnyOfMany);
  }
  for (int i : {kManySources - 1, 0, 8}) {
    SCOPED_TRACE(i);
    ASSERT_EQ(write(gMany[i][1], "x", 1), 1);
    EXPECT_TRUE(WaitForInput(1000));
    EXPECT_EQ(gManyTold[i], 1);
  }
  for (int i = 0; i < kManySources; ++i) {
    WaitRemoveSource(gMany[i][0]);
    close(gMany[i][0]);
    close(gMany[i][1]);
  }
}

TEST(Wait, LookIsGatedToAboutOnceAMillisecond) {
  PipeSource p;
  int calls = 0, looks = 0;
  long long t0 = WaitNowMs();
  while (WaitNowMs() - t0 < 30) {
    ++calls;
    if (WaitPollNow()) ++looks;
  }
  EXPECT_GE(looks, 1);
  EXPECT_LE(looks, 40);
  EXPECT_GT(calls, looks * 10);
  // Input that arrived is taken at the next look.
  ASSERT_EQ(write(gFd[1], "k", 1), 1);
  for (long long t = WaitNowMs(); gRead.empty() && WaitNowMs() - t < 100;) WaitPollNow();
  EXPECT_EQ(gRead, "k");
}

// The door's two rhythms: GetKey releases 40 times between two readings of the clock
// (its status refresh), KeyWaiting twice. Either way the refresh must come about once a
// second, and input must end a release's sleep at once.
long long CycleMs(int releasesPerReading) {
  HostTimeOfDay();
  long long t0 = WaitNowMs();
  for (int r = 0; r < releasesPerReading; ++r) {
    for (int pass = 0; pass < 100; ++pass) HostPollKeyboard();
    HostReleaseTimeSlice();
  }
  return WaitNowMs() - t0;
}

TEST(Wait, ReleasesKeepTheClockReadingsAboutASecondApart) {
  for (int releases : {40, 2}) {
    CycleMs(releases);  // learn the rhythm
    for (int cycle = 0; cycle < 2; ++cycle) {
      long long ms = CycleMs(releases);
      EXPECT_GE(ms, 600) << releases << " releases per reading";
      EXPECT_LE(ms, 1300) << releases << " releases per reading";
    }
  }
}

TEST(Wait, InputEndsAReleaseAtOnce) {
  PipeSource p;
  HostTimeOfDay();
  ASSERT_EQ(write(gFd[1], "x", 1), 1);
  long long t0 = WaitNowMs();
  HostReleaseTimeSlice();
  EXPECT_LT(WaitNowMs() - t0, 100);
  EXPECT_EQ(gRead, "x");
}

}  // namespace
