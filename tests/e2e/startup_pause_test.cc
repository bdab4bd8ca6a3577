// The messages that end a run before the caller's link is open pause for the sysop to
// read them. Nothing watches a carrier yet, so the pause itself must see the caller hang
// up or the board stop the door: the node comes back within a second, and the run still
// ends with its message's exit code.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

struct Failure {
  const char* name;
  const char* message;  // on the sysop's screen when the pause starts
  int code;
  void (*damage)(const Scratch&);
};

const Failure kFailures[] = {
    {"InvalidRate", "BPS Rate in config file, \"KELVANE.CFG\", is not valid!", 1,
     [](const Scratch& d) { d.Write("KELVANE.CFG", ConfigFile("Example Board", "Alex Example",
                                                              "DOOR.SYS", "fast")); }},
    {"InvalidType", "The Drop file type you specified, \"DOOR.BBS\", is not valid!", 1,
     [](const Scratch& d) { d.Write("KELVANE.CFG", ConfigFile("Example Board", "Alex Example",
                                                              "DOOR.BBS")); }},
    {"NoConfig", "HEY! Can't Load \"KELVANE.CFG\", which is the Config File!", 0,
     [](const Scratch& d) { std::remove(d.At("KELVANE.CFG").c_str()); }},
    {"NoDropFile", "HEY! DOOR.SYS Can't be opened for input!", 0,
     [](const Scratch& d) { std::remove(d.At("DOOR.SYS").c_str()); }},
};

enum class End { kHangUp, kSigTerm, kSigHup };

struct PauseCase {
  Failure failure;
  End end;
  Link link;
  const char* endName;
};
void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.failure.name << "/" << c.endName; }

class StartupPause : public testing::TestWithParam<PauseCase> {};

TEST_P(StartupPause, EndsWithinASecondOfTheHangUpOrStop) {
  const PauseCase& c = GetParam();
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 21);
  c.failure.damage(dir);
  DoorOptions o;
  o.link = c.link;
  Door door(dir, o);
  ASSERT_TRUE(door.WaitSysop(c.failure.message)) << door.Describe();
  door.Pump(100);
  ASSERT_TRUE(door.Running()) << "the pause was over before the test could end it";
  door.Mark();
  switch (c.end) {
    case End::kHangUp: door.HangUp(); break;
    case End::kSigTerm: door.Signal(SIGTERM); break;
    case End::kSigHup: door.Signal(SIGHUP); break;
  }
  ExitStatus st = door.WaitExit(5000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_EQ(st.signal, 0);
  EXPECT_EQ(st.code, c.failure.code);
  EXPECT_LT(st.seconds, 1.0) << door.Describe();
  EXPECT_TRUE(door.sysop().Contains(c.failure.message)) << door.Describe();
  EXPECT_EQ(door.callerBytes().find(c.failure.message), std::string::npos);
  std::printf("%s, %s: ended after %.3f s\n", c.failure.name, c.endName, st.seconds);
}

std::vector<PauseCase> Cases() {
  std::vector<PauseCase> cases;
  for (const Failure& f : kFailures) {
    cases.push_back({f, End::kHangUp, Link::kSocket, "HangUp_socket"});
    cases.push_back({f, End::kSigTerm, Link::kSocket, "SIGTERM"});
    cases.push_back({f, End::kSigHup, Link::kSocket, "SIGHUP"});
  }
  // The other ways a board puts the caller on standard input/output.
  cases.push_back({kFailures[0], End::kHangUp, Link::kPty, "HangUp_pty"});
  cases.push_back({kFailures[0], End::kHangUp, Link::kPipes, "HangUp_pipes"});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Messages, StartupPause, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<PauseCase>& i) {
                           return std::string(i.param.failure.name) + "_" + i.param.endName;
                         });

}  // namespace
}  // namespace e2e
