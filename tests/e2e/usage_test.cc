// --help and --version: the first argument only, in any directory (no files needed),
// printed to standard output, status 0; anywhere else on the line they are words a
// board might pass and the door runs as usual.
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

struct UsageCase {
  const char* arg;
  std::vector<const char*> shows;  // each somewhere in the output
  const char* exact = nullptr;     // or the whole output
};

TEST(Usage, FirstArgumentPrintsAndEnds) {
  const UsageCase cases[] = {
      {"--help",
       {"Usage: donorcheck [/Ddirectory] [/Nnode] [/L] [/Brate]", "/Ddirectory", "/Nnode", "/L ",
        "/Brate", "KELVANE.CFG", "LEVEL.CFG", "DOOR.SYS, DOOR32.SYS or DORINFOn.DEF", "UNREG.ANS",
        "DONORCHECK_PORTS=", "tcp:HOST:PORT", "telnet", "Exit status:", "255", "106"}},
      {"--version", {}, "donorcheck " DOOR_VERSION "\n"},
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.arg);
    Scratch dir;  // empty: no configuration to load
    DoorOptions o;
    o.args = {c.arg, "/N1"};
    Door door(dir, o);
    ExitStatus st = door.WaitExit(5000);
    ASSERT_TRUE(st.exited) << door.Describe();
    EXPECT_EQ(st.code, 0);
    EXPECT_EQ(st.signal, 0);
    // The caller's socket is standard output here; the sysop's terminal sees nothing.
    const std::string& out = door.callerBytes();
    if (c.exact) {
      EXPECT_EQ(out, c.exact);
    }
    for (const char* s : c.shows) EXPECT_NE(out.find(s), std::string::npos) << s << "\n" << out;
    EXPECT_EQ(door.sysopBytes().find("HEY!"), std::string::npos) << door.Describe();
  }
}

TEST(Usage, ElsewhereOnTheLineTheDoorRuns) {
  Scratch dir;
  DoorOptions o;
  o.args = {"/N1", "--help"};
  Door door(dir, o);
  ExitStatus st = door.WaitExit(5000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_TRUE(door.sysop().Contains("HEY! Can't Load \"KELVANE.CFG\"")) << door.Describe();
  EXPECT_EQ(door.callerBytes().find("Usage:"), std::string::npos);
}

}  // namespace
}  // namespace e2e
