// The port setting given on the door's command line (/P), for boards that name the
// caller's port only there and run the door without a shell: ENiGMA's socket mode
// ({srvPort}), WWIV's socket modes (%H, %Z).
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

TEST(PortsSwitch, NamesTheCallersLinkBeforeTheEnvironmentAndTheFile) {
  struct Case {
    const char* what;
    Link link;
    const char* dropFile;  // "DOOR32.SYS" (comm type 2, handle -1, as ENiGMA writes) or DOOR.SYS
    std::vector<std::string> args;
    const char* ports;    // the environment's setting, which the switch overrides
    const char* ini;      // donorcheck.ini, likewise
    const char* logLine;  // "": DOOR.SYS's link is logged nowhere, the flow shows it
  } cases[] = {
      {"ENiGMA socket mode",
       Link::kTcp,
       "DOOR32.SYS",
       {"/P*=tcp:127.0.0.1:{port}"},
       "",
       "",
       "comm type 2, handle -1: /P (command line) names the endpoint of COM1"},
      {"WWIV DOOR32 (Socket) with DOOR.SYS, lower case, the last one wins",
       Link::kInheritedFd,
       "DOOR.SYS",
       {"/pCOM1=none", "/pCOM1=fd:{fd}"},
       "*=none",
       "ports = *=none\n",
       ""},
      {"an empty /P is not given", Link::kInheritedFd, "DOOR.SYS", {"/P"}, "*=fd:{fd}", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    WriteBoard(dir, 20, "Mira Quenby", 30);
    if (std::string(c.dropFile) == "DOOR32.SYS") {
      dir.Write("KELVANE.CFG", ConfigFile("Example Board", "Alex Example", "DOOR32.SYS"));
      dir.Write("DOOR32.SYS", Door32Sys(2, "-1"));
    }
    if (*c.ini) dir.Write("donorcheck.ini", c.ini);
    DoorOptions o;
    o.link = c.link;
    o.args = c.args;
    o.args.push_back("/D" + dir.path());
    o.ports = c.ports;
    Door door(dir, o);
    ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
    door.SendCaller("x");
    ASSERT_TRUE(door.WaitCaller("Press A Key For Example Board")) << door.Describe();
    door.SendCaller("x");
    ExitStatus st = door.WaitExit(3000);
    ASSERT_TRUE(st.exited) << door.Describe();
    EXPECT_EQ(st.code, 0);
    EXPECT_NE(door.log().find("donor, normal"), std::string::npos) << door.log();
    if (*c.logLine) {
      EXPECT_NE(door.log().find(c.logLine), std::string::npos) << door.log();
    }
  }
}

// The value is taken as written (the design's switches are upper-cased), and a fault in
// it is told as the switch's.
TEST(PortsSwitch, AFaultIsToldWithTheValueAsWritten) {
  Scratch dir;
  WriteBoard(dir, 20, "Mira Quenby", 30);
  DoorOptions o;
  o.link = Link::kInheritedFd;
  o.args = {"/P*=fd:{fd},Fast"};
  Door door(dir, o);
  ASSERT_TRUE(door.WaitSysop("You need a FOSSIL DRIVER")) << door.Describe();
  ExitStatus st = door.WaitExit(5000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_EQ(st.code, 0);
  EXPECT_NE(door.log().find("setting /P=\"*=fd:7,Fast\" (command line): "), std::string::npos)
      << door.log();
  EXPECT_NE(door.log().find("COM1: unknown mark \"Fast\""), std::string::npos) << door.log();
}

}  // namespace
}  // namespace e2e
