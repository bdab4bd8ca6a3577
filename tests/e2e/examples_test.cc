// The sample drop files installed for trying the door without a board (docs/examples):
// each, in the demo's door directory and over telnet on standard input and output as the
// README's "try it over telnet" steps run it, brings its caller to the door.
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

std::string ReadSource(const std::string& relative) {
  std::ifstream in(std::string(SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Example {
  const char* file;  // in docs/examples, and its type on line 3 of KELVANE.CFG
  const char* type;
  const char* caller;     // as the sysop's status line shows it
  const char* firstName;  // as the appeal calls the caller
};
void PrintTo(const Example& e, std::ostream* os) { *os << e.file; }

class Examples : public testing::TestWithParam<Example> {};

TEST_P(Examples, BringTheirCallerOverTelnet) {
  const Example& e = GetParam();
  const std::string drop = ReadSource(std::string("docs/examples/") + e.file);
  ASSERT_FALSE(drop.empty()) << e.file << " is missing";
  Scratch dir;
  for (const char* name : {"LEVEL.CFG", "UNREG.ANS"})
    dir.Write(name, ReadSource(std::string("demo/") + name));
  dir.Write("KELVANE.CFG", ConfigFile("The Demo Board", "Alex Example", e.type, "0"));
  dir.Write(e.file, drop);
  DoorOptions o;
  o.ports = "*=stdio,telnet";
  o.callerTelnet = true;
  Door door(dir, o);
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  EXPECT_TRUE(door.WaitSysop(e.caller)) << "the status line names the caller" << door.Describe();
  door.SendCaller("x");
  // The demo's LEVEL.CFG counts every level as not donating.
  EXPECT_TRUE(door.WaitCaller(std::string(e.firstName) + ", Your an unregistered member!"))
      << door.Describe();
  door.HangUp();
  ExitStatus st = door.WaitExit(3000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_EQ(st.code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    DropFiles, Examples,
    testing::Values(Example{"DOOR.SYS", "DOOR.SYS", "Mira Quenby-Tallis", "MIRA"},
                    Example{"DOOR32.SYS", "DOOR32.SYS", "Mira Quenby-Tallis", "MIRA"},
                    Example{"DORINFO1.DEF", "DORINFO.DEF", "Orla VanTREE", "ORLA"}),
    [](const testing::TestParamInfo<Example>& i) {
      std::string name;
      for (const char* c = i.param.file; *c; ++c)
        if (*c != '.') name += *c;
      return name;
    });

}  // namespace
}  // namespace e2e
