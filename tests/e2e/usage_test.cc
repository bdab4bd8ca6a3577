// -h, --help and --version: the first argument only, in any directory (no files needed),
// printed to standard output, status 0; anywhere else on the line they are words a
// board might pass and the door runs as usual.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

struct UsageCase {
  const char* arg;
  std::vector<const char*> shows;  // each somewhere in the output
  const char* exact = nullptr;     // or the whole output
};

TEST(Usage, FirstArgumentPrintsAndEnds) {
  const std::vector<const char*> help = {"Usage: donorcheck [/Ddirectory] [/Nnode] [/L] [/Brate]",
                                         "/Ddirectory",
                                         "/Nnode",
                                         "/L ",
                                         "/Brate",
                                         "/Pports",
                                         "KELVANE.CFG",
                                         "LEVEL.CFG",
                                         "DOOR.SYS, DOOR32.SYS or DORINFOn.DEF",
                                         "UNREG.ANS",
                                         "DONORCHECK_PORTS=",
                                         "tcp:HOST:PORT",
                                         "telnet",
                                         "Exit status:",
                                         "255",
                                         "106"};
  const UsageCase cases[] = {
      {"--help", help},
      {"-h", help},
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

// The three programs answer -h as --help, on standard output, in one style: the usage
// lines first, then what it does, its switches and its exit status.
TEST(Usage, AllThreeProgramsHelpAlike) {
  struct Program {
    const char* name;
    const char* path;
  };
  const Program programs[] = {{"donorcheck", DONORCHECK_BIN},
                              {"donorsetup", DONORSETUP_BIN},
                              {"donorwatch", DONORWATCH_BIN}};
  Scratch dir;  // empty: the door and the set-up find none of their files
  for (const Program& p : programs) {
    SCOPED_TRACE(p.name);
    std::string out[2];
    const char* flags[] = {"-h", "--help"};
    for (int i = 0; i < 2; ++i) {
      const std::string command =
          "cd '" + dir.path() + "' && '" + p.path + "' " + flags[i] + " </dev/null 2>&1";
      FILE* f = popen(command.c_str(), "r");
      ASSERT_NE(f, nullptr);
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out[i].append(buf, n);
      const int status = pclose(f);
      ASSERT_TRUE(WIFEXITED(status)) << flags[i];
      EXPECT_EQ(WEXITSTATUS(status), 0) << flags[i] << "\n" << out[i];
    }
    EXPECT_EQ(out[0], out[1]) << "-h and --help differ";
    const std::string& help = out[1];
    EXPECT_EQ(help.rfind(std::string("Usage: ") + p.name + " ", 0), 0u) << help;
    EXPECT_NE(help.find(std::string("\n       ") + p.name + " -h | --help | --version\n"),
              std::string::npos)
        << help;
    for (const char* part : {"\nSwitches", "\nExit status:\n", "\nSee "})
      EXPECT_NE(help.find(part), std::string::npos) << part << " in:\n" << help;
    EXPECT_EQ(help.find("Can't"), std::string::npos) << "a missing file reported in:\n" << help;
    EXPECT_EQ(help.find('\a'), std::string::npos) << "a beep in:\n" << help;
    // Every line fits an 80-column terminal (counted in characters, not UTF-8 bytes).
    for (size_t at = 0, end; (end = help.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = help.substr(at, end - at);
      size_t columns = 0;
      for (unsigned char c : line) columns += (c & 0xC0) != 0x80;
      EXPECT_LE(columns, 80u) << line;
    }
  }
}

}  // namespace
}  // namespace e2e
