// The setup program with its answers piped in or typed: the two files written exactly,
// the prompts each shown before the next answer, the drop-file type and the switches, and
// on every failure (a missing file, Ctrl-C, a full disk, a kill) the old files left whole.
#include <gtest/gtest.h>

#include <ostream>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/setup_fixture.h"

namespace e2e {
namespace {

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
  dir.Write("KELVANE.CFG", "");  // as the set-up steps make them
  dir.Write("LEVEL.CFG", "");
  SetupOptions o;
  o.separateError = true;  // the warnings about some of these answers go there
  SetupRun run = RunSetup(dir.path(), c.input, o);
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
        AnswerCase{"CrOnly", "Example Board\rAlex Example\r0\r20\r",
                   "Example Board\r\nAlex Example\r\nDOOR.SYS\r\n0\r\n", "20\r\n"},
        // A CR LF ends one line; a second LF is an empty answer.
        AnswerCase{"CrThenTwoLf", "Example Board\r\n\nAlex Example\r20\n",
                   "Example Board\r\n\r\nDOOR.SYS\r\nAlex Example\r\n", "20\r\n"},
        // Answers are kept as typed: no trimming, no check of the rate or the number.
        AnswerCase{"Unchecked", " Board \nalex\n0 \nten\n",
                   " Board \r\nalex\r\nDOOR.SYS\r\n0 \r\n", "ten\r\n"},
        AnswerCase{"InputRunsOut", "Only Board\nOnly Sysop", "Only Board\r\nOnly Sysop\r\nDOOR.SYS\r\n\r\n",
                   "\r\n"},
        AnswerCase{"NoInput", "", "\r\n\r\nDOOR.SYS\r\n\r\n", "\r\n"},
        AnswerCase{"LongAnswerCut", kLong + "\nS\n0\n20\n",
                   std::string(255, 'B') + "\r\nS\r\nDOOR.SYS\r\n0\r\n", "20\r\n"}),
    [](const testing::TestParamInfo<AnswerCase>& i) { return std::string(i.param.name); });

// An answer the door will not take is written as typed, with one line on standard error
// for each (none for answers it takes); the prompts on standard output are unchanged.
TEST(Setup, WarnsAboutAnswersTheDoorWillNotTake) {
  struct Case {
    const char* rate;
    const char* level;
    std::vector<std::string> warnings;  // one line each, in this order
  } cases[] = {
      {"0", "20", {}},
      {"115200", "  $14 and the rest", {}},
      {"1200", "20", {"the locked rate \"1200\" is not one the door accepts"}},
      {"0 ", "20", {"the locked rate \"0 \" is not one the door accepts"}},
      {"38400", "ten", {"the level \"ten\" is not a number: the door will end with runtime error 106"}},
      {"9600", "", {"no level given: the door reads it as 0"}},
      {"9600", "40000", {"the level 40000 is outside -32768 to 32767: the door keeps its low 16 bits (-25536)"}},
      {"fast", "10a",
       {"the locked rate \"fast\" is not one the door accepts", "the level \"10a\" is not a number"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rate) + " / " + c.level);
    Scratch dir;
    dir.Write("KELVANE.CFG", "");
    dir.Write("LEVEL.CFG", "");
    SetupOptions o;
    o.separateError = true;
    SetupRun run = RunSetup(dir.path(), "B\nS\n" + std::string(c.rate) + "\n" + c.level + "\n", o);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, kPrompts);
    EXPECT_EQ(dir.Read("KELVANE.CFG"), "B\r\nS\r\nDOOR.SYS\r\n" + std::string(c.rate) + "\r\n");
    EXPECT_EQ(dir.Read("LEVEL.CFG"), std::string(c.level) + "\r\n");
    EXPECT_EQ(CountOf(run.err, "\n"), c.warnings.size()) << run.err;
    size_t at = 0;
    for (const std::string& w : c.warnings) {
      at = run.err.find("donorsetup: warning: " + w, at);
      ASSERT_NE(at, std::string::npos) << run.err;
    }
  }
}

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

// Files the sysop made read-only are not written (the run drops root so that the modes
// bind), whether or not the directory would let a new file be renamed over them: the
// write fails, as it always did, after the questions.
TEST(Setup, ReadOnlyFilesKeepTheirContents) {
  for (bool writableDir : {false, true}) {
    SCOPED_TRACE(writableDir ? "writable directory, the user's own files" : "read-only directory");
    Scratch dir;
    if (std::string why = OtherUserUnavailable(dir); !why.empty()) GTEST_SKIP() << why;
    WriteOldFiles(dir);
    for (const char* f : {"KELVANE.CFG", "LEVEL.CFG"}) {
      if (writableDir && RunningAsRoot()) chown(dir.At(f).c_str(), 65534, 65534);
      chmod(dir.At(f).c_str(), 0444);
    }
    chmod(dir.path().c_str(), writableDir ? 0777 : 0555);
    SetupOptions o;
    o.asNobody = true;
    SetupRun run = RunSetup(dir.path(), "New Board\nNew Sysop\n0\n5\n", o);
    chmod(dir.path().c_str(), 0755);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.code, 5) << run.out;  // access denied
    EXPECT_TRUE(IsRuntimeError(run.out, 5)) << run.out;
    ExpectOldFiles(dir);
    EXPECT_EQ(StrayFiles(dir.path()), std::vector<std::string>{});
  }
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
  const std::string newConfig = "New Board\r\nNew Sysop\r\nDORINFO.DEF\r\n0\r\n";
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


// ------------------------------------------------------------------ the command line

// Line 3 of the configuration file: the existing file's valid type is kept (compared
// upper-cased, as the door does), --type sets it, anything else gives DOOR.SYS.
struct TypeCase {
  const char* name;
  std::string oldConfig;
  std::vector<std::string> args;
  std::string line3;  // expected; empty: the run is refused
};
void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }

class SetupType : public testing::TestWithParam<TypeCase> {};

TEST_P(SetupType, LineThree) {
  const TypeCase& c = GetParam();
  Scratch dir;
  dir.Write("KELVANE.CFG", c.oldConfig);
  dir.Write("LEVEL.CFG", kOldLevel);
  SetupOptions o;
  o.args = c.args;
  SetupRun run = RunSetup(dir.path(), "B\nS\n0\n5\n", o);
  ASSERT_TRUE(run.exited);
  if (c.line3.empty()) {
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.out.find("valid types are LOCAL, DOOR.SYS, DORINFO.DEF and DOOR32.SYS"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("BBS Name:"), std::string::npos) << "asked before refusing";
    EXPECT_EQ(dir.Read("KELVANE.CFG"), c.oldConfig);
    EXPECT_EQ(dir.Read("LEVEL.CFG"), kOldLevel);
    return;
  }
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(run.out, kPrompts);
  EXPECT_EQ(dir.Read("KELVANE.CFG"), "B\r\nS\r\n" + c.line3 + "\r\n0\r\n");
}

const std::string kWith(std::string_view type) {
  return "Old Board\r\nOld Sysop\r\n" + std::string(type) + "\r\n2400\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Types, SetupType,
    testing::Values(
        TypeCase{"KeepsDorinfo", kWith("DORINFO.DEF"), {}, "DORINFO.DEF"},
        TypeCase{"KeepsLowerCaseDoor32", kWith("door32.sys"), {}, "door32.sys"},
        TypeCase{"KeepsLocal", kWith("LOCAL"), {}, "LOCAL"},
        TypeCase{"KeepsLfOnlyFile", "Old\nOld\nDORINFO.DEF\n0\n", {}, "DORINFO.DEF"},
        TypeCase{"TrailingBlankIsNotAType", kWith("DORINFO.DEF "), {}, "DOOR.SYS"},
        TypeCase{"JunkIsReplaced", kWith("DOOR.SY"), {}, "DOOR.SYS"},
        TypeCase{"ShortFile", "Old Board\r\nOld Sysop\r\n", {}, "DOOR.SYS"},
        TypeCase{"SwitchWins", kWith("LOCAL"), {"--type", "dorinfo.def"}, "DORINFO.DEF"},
        TypeCase{"SwitchDoor32", "", {"--type", "DOOR32.SYS"}, "DOOR32.SYS"},
        TypeCase{"SwitchJoined", kWith("LOCAL"), {"--type=door32.sys"}, "DOOR32.SYS"},
        TypeCase{"SwitchJoinedEmpty", kWith("LOCAL"), {"--type="}, ""},
        TypeCase{"SwitchInvalid", kWith("LOCAL"), {"--type", "DOOR33.SYS"}, ""},
        TypeCase{"SwitchWithoutName", kWith("LOCAL"), {"--type"}, ""}),
    [](const testing::TestParamInfo<TypeCase>& i) { return std::string(i.param.name); });

// --help and --version are answered in any directory (no file is needed) and only as the
// first argument; elsewhere they are words the program ignores, as before.
TEST(Setup, HelpAndVersion) {
  Scratch dir;
  SetupOptions o;
  o.args = {"--help"};
  SetupRun help = RunSetup(dir.path(), "", o);
  ASSERT_TRUE(help.exited);
  EXPECT_EQ(help.code, 0) << help.out;
  for (const char* part : {"Usage: donorsetup [--type NAME]", "--type NAME  drop-file type",
                           "KELVANE.CFG  ", "LEVEL.CFG  ", "DOOR32.SYS", "Exit status:", "255"})
    EXPECT_NE(help.out.find(part), std::string::npos) << part << " in:\n" << help.out;
  EXPECT_FALSE(IsRuntimeError(help.out, 2)) << help.out;

  o.args = {"--version"};
  SetupRun version = RunSetup(dir.path(), "", o);
  ASSERT_TRUE(version.exited);
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, std::string("donorsetup ") + DOOR_VERSION + "\n");

  WriteOldFiles(dir);
  o.args = {"x", "--help"};
  SetupRun asked = RunSetup(dir.path(), "B\nS\n0\n5\n", o);
  ASSERT_TRUE(asked.exited);
  EXPECT_EQ(asked.code, 0);
  EXPECT_EQ(asked.out, kPrompts);
}

// -------------------------------------------------------------- answer by answer

// Each prompt shows before the next answer is sent, whatever ends the answers; an LF
// that arrives after a CR belongs to the line the CR ended.
TEST(Setup, EachPromptBeforeTheNextAnswer) {
  const char* prompts[] = {"BBS Name:", "Sysop Name:",
                           "Locked Baud Rate 0 If You Do Not Lock Your Ports:",
                           "What Level Is Your Highest NOT DONATING ACCESS!:"};
  struct Row {
    const char* name;
    std::vector<std::string> sends;  // one after each prompt
    std::string config, level;
  } rows[] = {
      {"CR", {"Board\r", "Sysop\r", "0\r", "20\r"}, "Board\r\nSysop\r\nDOOR.SYS\r\n0\r\n", "20\r\n"},
      {"LF", {"Board\n", "Sysop\n", "0\n", "20\n"}, "Board\r\nSysop\r\nDOOR.SYS\r\n0\r\n", "20\r\n"},
      {"LfOfCrLfLate",
       {"Board\r", "\nSysop\r", "\n0\r", "\n20\r"},
       "Board\r\nSysop\r\nDOOR.SYS\r\n0\r\n",
       "20\r\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Scratch dir;
    dir.Write("KELVANE.CFG", "");
    dir.Write("LEVEL.CFG", "");
    SetupSession s(dir.path());
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(s.WaitOutput(prompts[i], 3000)) << "prompt " << i + 1 << " not shown: " << s.out();
      s.Send(r.sends[static_cast<size_t>(i)]);
    }
    // Input stays open: the last CR alone ends the run.
    SetupRun run = s.Wait(3000);
    ASSERT_TRUE(run.exited) << run.out;
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, kPrompts);
    EXPECT_EQ(dir.Read("KELVANE.CFG"), r.config);
    EXPECT_EQ(dir.Read("LEVEL.CFG"), r.level);
  }
}

}  // namespace
}  // namespace e2e
