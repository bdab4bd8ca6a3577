// The setup program with its answers piped in or typed: the two files written exactly,
// and on every failure (a missing file, Ctrl-C, a full disk, a read-only directory, a
// kill) the old files left whole.
#include <gtest/gtest.h>

#include <ostream>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

constexpr char kPrompts[] =
    "BBS Name:Sysop Name:Locked Baud Rate 0 If You Do Not Lock Your Ports:"
    "What Level Is Your Highest NOT DONATING ACCESS!:";
constexpr char kOldConfig[] = "Old Board\r\nOld Sysop\r\nDORINFO.DEF\r\n2400\r\n";
constexpr char kOldLevel[] = "10\r\n";

void WriteOldFiles(const Scratch& dir) {
  dir.Write("KELVANE.CFG", kOldConfig);
  dir.Write("LEVEL.CFG", kOldLevel);
}

void ExpectOldFiles(const Scratch& dir) {
  EXPECT_EQ(dir.Read("KELVANE.CFG"), kOldConfig);
  EXPECT_EQ(dir.Read("LEVEL.CFG"), kOldLevel);
}

bool IsRuntimeError(const std::string& out, int code) {
  char num[4];
  std::snprintf(num, sizeof num, "%03d", code);
  return std::regex_search(
      out, std::regex(std::string("Runtime error ") + num + " at [0-9A-F]{4}:[0-9A-F]{4}\\.\r\n"));
}

struct AnswerCase {
  const char* name;
  std::string input;
  std::string config;
  std::string level;
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class SetupAnswers : public testing::TestWithParam<AnswerCase> {};

TEST_P(SetupAnswers, WritesBothFilesExactly) {
  const AnswerCase& c = GetParam();
  Scratch dir;
  WriteOldFiles(dir);
  SetupRun run = RunSetup(dir.path(), c.input);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(run.out, kPrompts) << "the prompts without line ends, nothing after them";
  EXPECT_EQ(dir.Read("KELVANE.CFG"), c.config);
  EXPECT_EQ(dir.Read("LEVEL.CFG"), c.level);
}

const std::string kLong(300, 'B');

INSTANTIATE_TEST_SUITE_P(
    Inputs, SetupAnswers,
    testing::Values(
        AnswerCase{"LinuxLines", "Example Board\nAlex Example\n0\n20\n",
                   "Example Board\r\nAlex Example\r\nDOOR.SYS\r\n0\r\n", "20\r\n"},
        AnswerCase{"DosLines", "Example Board\r\nAlex Example\r\n0\r\n20\r\n",
                   "Example Board\r\nAlex Example\r\nDOOR.SYS\r\n0\r\n", "20\r\n"},
        // Answers are kept as typed: no trimming, no check of the rate or the number.
        AnswerCase{"Unchecked", " Board \nalex\n0 \nten\n",
                   " Board \r\nalex\r\nDOOR.SYS\r\n0 \r\n", "ten\r\n"},
        AnswerCase{"InputRunsOut", "Only Board\nOnly Sysop", "Only Board\r\nOnly Sysop\r\nDOOR.SYS\r\n\r\n",
                   "\r\n"},
        AnswerCase{"NoInput", "", "\r\n\r\nDOOR.SYS\r\n\r\n", "\r\n"},
        AnswerCase{"LongAnswerCut", kLong + "\nS\n0\n20\n",
                   std::string(255, 'B') + "\r\nS\r\nDOOR.SYS\r\n0\r\n", "20\r\n"}),
    [](const testing::TestParamInfo<AnswerCase>& i) { return std::string(i.param.name); });

// A missing file stops the program before the first question; the configuration file is
// tried first.
TEST(Setup, MissingFileStopsBeforeAnyQuestion) {
  for (int missing : {1, 2, 3}) {  // 1 configuration, 2 level file, 3 both
    SCOPED_TRACE(missing);
    Scratch dir;
    WriteOldFiles(dir);
    if (missing & 1) std::remove(dir.At("KELVANE.CFG").c_str());
    if (missing & 2) std::remove(dir.At("LEVEL.CFG").c_str());
    SetupRun run = RunSetup(dir.path(), "New\nNew\n0\n5\n");
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.code, 2);
    EXPECT_TRUE(IsRuntimeError(run.out, 2)) << run.out;
    EXPECT_EQ(run.out.find("BBS Name:"), std::string::npos) << run.out;
    if (!(missing & 1)) {
      EXPECT_EQ(dir.Read("KELVANE.CFG"), kOldConfig);
    }
    if (!(missing & 2)) {
      EXPECT_EQ(dir.Read("LEVEL.CFG"), kOldLevel);
    }
    EXPECT_EQ(dir.Exists("KELVANE.CFG"), !(missing & 1));
    EXPECT_EQ(dir.Exists("LEVEL.CFG"), !(missing & 2));
  }
}

// Ctrl-C at a prompt: SIGINT from the board's shell, or the key typed on a terminal.
TEST(Setup, CtrlCAtAPromptLeavesBothFiles) {
  for (bool typed : {false, true}) {
    SCOPED_TRACE(typed ? "typed on a terminal" : "SIGINT");
    Scratch dir;
    WriteOldFiles(dir);
    SetupOptions o;
    o.onTerminal = typed;
    SetupSession s(dir.path(), o);
    ASSERT_TRUE(s.WaitOutput("BBS Name:")) << s.out();
    s.Send("New Board\n");
    ASSERT_TRUE(s.WaitOutput("Sysop Name:")) << s.out();
    if (typed)
      s.Send("\x03");
    else
      s.Signal(SIGINT);
    SetupRun run = s.Wait();
    ASSERT_TRUE(run.exited) << run.out;
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.code, 255);
    ExpectOldFiles(dir);
  }
}

// Drops root for the run so that the directory's mode binds.
TEST(Setup, ReadOnlyDirectoryKeepsTheOldFiles) {
  Scratch dir;
  WriteOldFiles(dir);
  chmod(dir.At("KELVANE.CFG").c_str(), 0666);
  chmod(dir.At("LEVEL.CFG").c_str(), 0666);
  chmod(dir.path().c_str(), 0555);
  SetupOptions o;
  o.asNobody = true;
  SetupRun run = RunSetup(dir.path(), "New Board\nNew Sysop\n0\n5\n", o);
  chmod(dir.path().c_str(), 0755);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.code, 5) << run.out;  // access denied
  EXPECT_TRUE(IsRuntimeError(run.out, 5)) << run.out;
  ExpectOldFiles(dir);
}

// A file-size limit makes every write past it fail as a full disk does.
TEST(Setup, WriteFailureKeepsTheOldFiles) {
  Scratch dir;
  WriteOldFiles(dir);
  SetupOptions o;
  o.fileSizeLimit = 8;
  SetupRun run = RunSetup(dir.path(), "A Board Name Long Enough\nNew Sysop\n0\n5\n", o);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.code, 101) << run.out;
  EXPECT_TRUE(IsRuntimeError(run.out, 101)) << run.out;
  ExpectOldFiles(dir);
}

// A real full disk: a tiny tmpfs filled to the last block.
TEST(Setup, FullDiskKeepsTheOldFiles) {
  Scratch dir;
  dir.Mkdir("disk");
  std::string disk = dir.At("disk");
  if (mount("none", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "no tmpfs mount here (needs root in a namespace that allows it)";
  {
    FILE* f = std::fopen((disk + "/KELVANE.CFG").c_str(), "wb");
    std::fputs(kOldConfig, f);
    std::fclose(f);
    f = std::fopen((disk + "/LEVEL.CFG").c_str(), "wb");
    std::fputs(kOldLevel, f);
    std::fclose(f);
    f = std::fopen((disk + "/filler").c_str(), "wb");
    std::string block(512, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  SetupRun run = RunSetup(disk, "New Board\nNew Sysop\n0\n5\n");
  std::string config, level;
  {
    FILE* f = std::fopen((disk + "/KELVANE.CFG").c_str(), "rb");
    char buf[256];
    size_t n = std::fread(buf, 1, sizeof buf, f);
    config.assign(buf, n);
    std::fclose(f);
    f = std::fopen((disk + "/LEVEL.CFG").c_str(), "rb");
    n = std::fread(buf, 1, sizeof buf, f);
    level.assign(buf, n);
    std::fclose(f);
  }
  umount(disk.c_str());
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.code, 101) << run.out;
  EXPECT_TRUE(IsRuntimeError(run.out, 101)) << run.out;
  EXPECT_EQ(config, kOldConfig);
  EXPECT_EQ(level, kOldLevel);
}

// Killed at any moment while it writes: each file is either the old one or the whole new
// one, never a cut one.
TEST(Setup, KilledWhileWritingLeavesWholeFiles) {
  const std::string newConfig = "New Board\r\nNew Sysop\r\nDOOR.SYS\r\n0\r\n";
  int oldSeen = 0, newSeen = 0;
  for (int delayUs = 0; delayUs < 1500; delayUs += 50) {
    Scratch dir;
    WriteOldFiles(dir);
    SetupSession s(dir.path());
    s.Send("New Board\nNew Sysop\n0\n");
    ASSERT_TRUE(s.WaitOutput("What Level Is Your Highest NOT DONATING ACCESS!:"));
    // The last answer starts the writing; the kill lands somewhere in it.
    s.Send("5\n");
    usleep(static_cast<useconds_t>(delayUs));
    s.Signal(SIGKILL);
    s.Wait();
    std::string config = dir.Read("KELVANE.CFG");
    std::string level = dir.Read("LEVEL.CFG");
    EXPECT_TRUE(config == kOldConfig || config == newConfig) << delayUs << ": " << config;
    EXPECT_TRUE(level == kOldLevel || level == "5\r\n") << delayUs << ": " << level;
    (config == kOldConfig ? oldSeen : newSeen)++;
  }
  std::printf("kills: %d left the old configuration, %d the new one\n", oldSeen, newSeen);
}

}  // namespace
}  // namespace e2e
