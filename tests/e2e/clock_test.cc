// The wall clock steps during a run (a correction, a daylight-saving change): the
// caller's time goes on from the steady clock, and nobody is put out. The step is made
// by a library put in front of the C library (libfaketime); without it the test skips.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "tests/e2e/fake_clock.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// The minutes the status line shows ("Time Left: 59 mins"), -1000 when it shows none.
int MinutesShown(Door& door) {
  const std::string row = door.sysop().Row(24);
  const size_t at = row.find("Time Left:");
  if (at == std::string::npos) return -1000;
  return std::atoi(row.c_str() + at + 10);
}

// Seconds of a "YYYY-MM-DD HH:MM:SS" stamp in UTC.
long Stamp(const std::string& text) {
  struct tm t {};
  if (!strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &t)) return 0;
  return static_cast<long>(timegm(&t));
}

struct Step {
  const char* name;
  const char* offset;  // the wall clock's offset from now on, as libfaketime reads it
};
void PrintTo(const Step& s, std::ostream* os) { *os << s.name; }

class ClockStep : public testing::TestWithParam<Step> {};

TEST_P(ClockStep, LeavesTheCallersTimeAlone) {
  const std::string lib = FakeTimeLibrary();
  if (lib.empty()) GTEST_SKIP() << "libfaketime is not installed";
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 21, 60);
  dir.Write("clock", "+0\n");
  DoorOptions o;
  o.program = DONORCHECK_DYNAMIC_BIN;
  const char* asan = std::getenv("ASAN_OPTIONS");
  o.env = {"LD_PRELOAD=" + lib, "FAKETIME_TIMESTAMP_FILE=" + dir.At("clock"),
           "FAKETIME_NO_CACHE=1", "FAKETIME_DONT_FAKE_MONOTONIC=1", "TZ=UTC",
           "DONORCHECK_LOG=" + dir.At("session.log"),
           // A sanitizer's runtime is then not the first library: it may still run.
           std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};
  Door door(dir, o);
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  for (int i = 0; i < 100 && MinutesShown(door) < 0; ++i) door.Pump(10);
  const int before = MinutesShown(door);
  ASSERT_GE(before, 59) << door.Describe();

  dir.Write("clock", std::string(GetParam().offset) + "\n");
  door.Pump(3000);  // the status line is refreshed about once a second
  ASSERT_TRUE(door.Running()) << "the caller was put out" << door.Describe();
  EXPECT_FALSE(door.sysop().Contains("Your ran outta time!")) << door.Describe();
  const int after = MinutesShown(door);
  EXPECT_GE(after, before - 1) << door.Describe();
  EXPECT_LE(after, before) << door.Describe();

  door.SendCaller("x");
  ASSERT_TRUE(door.WaitCaller("Press A Key For Example Board")) << door.Describe();
  door.SendCaller("x");
  ExitStatus st = door.WaitExit(3000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_EQ(st.code, 0);
  // The session log stamps its lines with the wall clock: its start and end lines show
  // that the door did see the step.
  const std::string log = dir.Read("session.log");
  const size_t second = log.find('\n') + 1;
  ASSERT_GT(log.size(), second + 19) << log;
  const long shift = Stamp(log.substr(second, 19)) - Stamp(log.substr(0, 19));
  EXPECT_NEAR(shift, std::atol(GetParam().offset), 30) << log;
  std::printf("clock %s: %d minutes left before, %d after; the log's stamps moved %ld s\n",
              GetParam().offset, before, after, shift);
}

INSTANTIATE_TEST_SUITE_P(Steps, ClockStep,
                         testing::Values(Step{"BackAnHour", "-3600"},
                                         Step{"ForwardAnHour", "+3600"}),
                         [](const testing::TestParamInfo<Step>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace e2e
