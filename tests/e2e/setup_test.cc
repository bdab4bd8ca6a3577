// The setup program with its answers piped in or typed: the two files written exactly;
// on every failure (a missing file, Ctrl-C, a full disk, a kill) the old files left
// whole; and what the sysop arranged around the files (links, owners, modes, a directory
// he may not write, other runs at the same time) kept.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ostream>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <vector>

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

// Entries a run must never leave behind: this program's temporaries, anywhere below `root`.
std::vector<std::string> StrayFiles(const std::string& root) {
  std::vector<std::string> stray;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(".donorsetup-") != std::string::npos ||
        std::regex_match(name, std::regex(".*\\.new[0-9]+")))
      stray.push_back(it->path().string());
  }
  return stray;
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
  dir.Write("KELVANE.CFG", "");  // as the set-up steps make them
  dir.Write("LEVEL.CFG", "");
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

// Neither the directory nor the files may be written (the run drops root so that the
// modes bind): the write fails as the design says, after the questions.
TEST(Setup, ReadOnlyFilesInAReadOnlyDirectoryKeepTheOldFiles) {
  Scratch dir;
  if (std::string why = OtherUserUnavailable(dir); !why.empty()) GTEST_SKIP() << why;
  WriteOldFiles(dir);
  chmod(dir.At("KELVANE.CFG").c_str(), 0444);
  chmod(dir.At("LEVEL.CFG").c_str(), 0444);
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

// ------------------------------------------------------- what surrounds the files

// The answers "New Board", "New Sysop", "0" over the old configuration file.
constexpr char kNewConfig[] = "New Board\r\nNew Sysop\r\nDORINFO.DEF\r\n0\r\n";

struct Place {
  const char* name;
  bool needsRoot;  // to give the files another owner
  bool asOther;    // the run drops root, so that modes bind
  bool inPlace;    // the files keep their inodes (written in place)
  // Sets up KELVANE.CFG and LEVEL.CFG (empty files exist already); returns the paths
  // whose contents are checked, configuration first.
  std::function<std::pair<std::string, std::string>(const Scratch&)> prepare;
  std::function<void(const Scratch&)> check;  // anything else that must hold
};
void PrintTo(const Place& p, std::ostream* os) { *os << p.name; }

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  ino_t ino;
  bool operator==(const Owner&) const = default;
};
Owner OwnerOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777), st.st_ino};
}

bool IsLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

class SetupPlaces : public testing::TestWithParam<Place> {};

TEST_P(SetupPlaces, KeepsWhatSurroundsTheFiles) {
  const Place& p = GetParam();
  if (p.needsRoot && !RunningAsRoot()) GTEST_SKIP() << "needs root to give the files another owner";
  Scratch dir;
  if (p.asOther)
    if (std::string why = OtherUserUnavailable(dir); !why.empty()) GTEST_SKIP() << why;
  WriteOldFiles(dir);
  auto [config, level] = p.prepare(dir);
  const Owner configBefore = OwnerOf(config), levelBefore = OwnerOf(level);
  SetupOptions o;
  o.asNobody = p.asOther;
  SetupRun run = RunSetup(dir.path(), "New Board\nNew Sysop\n0\n5\n", o);
  chmod(dir.path().c_str(), 0755);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(dir.Read(config.substr(dir.path().size() + 1)), kNewConfig);
  EXPECT_EQ(dir.Read(level.substr(dir.path().size() + 1)), "5\r\n");
  for (auto [path, before] : {std::pair{config, configBefore}, std::pair{level, levelBefore}}) {
    SCOPED_TRACE(path);
    Owner after = OwnerOf(path);
    EXPECT_EQ(after.uid, before.uid);
    EXPECT_EQ(after.gid, before.gid);
    EXPECT_EQ(after.mode, before.mode);
    if (p.inPlace)
      EXPECT_EQ(after.ino, before.ino) << "a file that must be written in place was replaced";
    else
      EXPECT_NE(after.ino, before.ino) << "a file that can be renamed over was written in place";
  }
  EXPECT_EQ(StrayFiles(dir.path()), std::vector<std::string>{});
  if (p.check) p.check(dir);
}

constexpr uid_t kBoardUser = 65534;  // the board's own user, here nobody

INSTANTIATE_TEST_SUITE_P(
    Places, SetupPlaces,
    testing::Values(
        Place{"BoardUsersFilesRunAsRoot", true, false, false,
              [](const Scratch& d) {
                for (const char* f : {"KELVANE.CFG", "LEVEL.CFG"}) {
                  chown(d.At(f).c_str(), kBoardUser, kBoardUser);
                  chmod(d.At(f).c_str(), 0640);
                }
                return std::pair{d.At("KELVANE.CFG"), d.At("LEVEL.CFG")};
              },
              nullptr},
        // The owner cannot be given by a user who is not root: written in place.
        Place{"OwnerCannotBeKept", true, true, true,
              [](const Scratch& d) {
                for (const char* f : {"KELVANE.CFG", "LEVEL.CFG"}) chmod(d.At(f).c_str(), 0666);
                d.OpenToAll();
                return std::pair{d.At("KELVANE.CFG"), d.At("LEVEL.CFG")};
              },
              nullptr},
        Place{"UnwritableDirectory", false, true, true,
              [](const Scratch& d) {
                for (const char* f : {"KELVANE.CFG", "LEVEL.CFG"}) chmod(d.At(f).c_str(), 0666);
                chmod(d.path().c_str(), 0555);
                return std::pair{d.At("KELVANE.CFG"), d.At("LEVEL.CFG")};
              },
              nullptr},
        // Links to the files elsewhere (a relative and an absolute one): the targets get
        // the contents, the links stay.
        Place{"SymbolicLinks", false, false, false,
              [](const Scratch& d) {
                d.Mkdir("shared");
                rename(d.At("KELVANE.CFG").c_str(), d.At("shared/kelvane.cfg").c_str());
                rename(d.At("LEVEL.CFG").c_str(), d.At("shared/level.cfg").c_str());
                symlink("shared/kelvane.cfg", d.At("KELVANE.CFG").c_str());
                symlink(d.At("shared/level.cfg").c_str(), d.At("LEVEL.CFG").c_str());
                return std::pair{d.At("shared/kelvane.cfg"), d.At("shared/level.cfg")};
              },
              [](const Scratch& d) {
                EXPECT_TRUE(IsLink(d.At("KELVANE.CFG")));
                EXPECT_TRUE(IsLink(d.At("LEVEL.CFG")));
              }},
        // A second name for each file: both names keep showing one file.
        Place{"HardLinks", false, false, true,
              [](const Scratch& d) {
                d.Mkdir("other");
                link(d.At("KELVANE.CFG").c_str(), d.At("other/KELVANE.CFG").c_str());
                link(d.At("LEVEL.CFG").c_str(), d.At("LEVEL.BAK").c_str());
                return std::pair{d.At("KELVANE.CFG"), d.At("LEVEL.CFG")};
              },
              [](const Scratch& d) {
                EXPECT_EQ(d.Read("other/KELVANE.CFG"), kNewConfig);
                EXPECT_EQ(d.Read("LEVEL.BAK"), "5\r\n");
              }}),
    [](const testing::TestParamInfo<Place>& i) { return std::string(i.param.name); });

// ------------------------------------------------------------ kills and other runs

// Runs the setup program with all its answers waiting on a pipe, stopped by the kernel at
// each system call it makes, and kills it before its `killAt`-th. Returns the number of
// system calls it made (less than `killAt` when it ran to its end); -1 when this system
// does not let a test trace a child.
int RunKilledBeforeCall(const std::string& dir, const std::string& input, int killAt) {
  int in[2];
  if (pipe(in) != 0) return -1;
  if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) return -1;
  close(in[1]);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    if (chdir(dir.c_str()) != 0) _exit(120);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(121);
    raise(SIGSTOP);
    execl(DONORSETUP_BIN, DONORSETUP_BIN, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
    waitpid(pid, nullptr, 0);
    return -1;
  }
  ptrace(PTRACE_SETOPTIONS, pid, nullptr,
         reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
  int calls = 0;
  bool entering = true;
  int deliver = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver))) != 0)
      break;
    deliver = 0;
    if (waitpid(pid, &status, 0) != pid || WIFEXITED(status) || WIFSIGNALED(status)) return calls;
    if (!WIFSTOPPED(status)) continue;
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      if (entering && ++calls == killAt) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return calls;
      }
      entering = !entering;
    } else if (WSTOPSIG(status) != SIGTRAP) {
      deliver = WSTOPSIG(status);
    }
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return calls;
}

// Killed before any one of its system calls: each file is the old one or the whole new
// one; the next run (here stopped by Ctrl-C at its first prompt) leaves both old or both
// new, and no temporary anywhere.
TEST(Setup, KilledAtEveryStepLeavesOldOrNewAndNothingStale) {
  const std::string newConfig = kNewConfig;
  const std::string input = "New Board\nNew Sysop\n0\n5\n";
  int allOld = 0, allNew = 0;
  for (int killAt = 1;; ++killAt) {
    Scratch dir;
    WriteOldFiles(dir);
    int calls = RunKilledBeforeCall(dir.path(), input, killAt);
    if (calls < 0) GTEST_SKIP() << "this system does not let a test trace a child (ptrace)";
    if (calls < killAt) break;  // ran to its end before that call
    SCOPED_TRACE("killed before system call " + std::to_string(killAt));
    std::string config = dir.Read("KELVANE.CFG"), level = dir.Read("LEVEL.CFG");
    ASSERT_TRUE(config == kOldConfig || config == newConfig) << config;
    ASSERT_TRUE(level == kOldLevel || level == "5\r\n") << level;

    SetupSession next(dir.path());
    ASSERT_TRUE(next.WaitOutput("BBS Name:")) << next.out();
    next.Signal(SIGINT);
    SetupRun run = next.Wait();
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.code, 255);
    config = dir.Read("KELVANE.CFG");
    level = dir.Read("LEVEL.CFG");
    if (config == kOldConfig && level == kOldLevel)
      ++allOld;
    else if (config == newConfig && level == "5\r\n")
      ++allNew;
    else
      ADD_FAILURE() << "one old file, one new:\n" << config << level;
    EXPECT_EQ(StrayFiles(dir.path()), std::vector<std::string>{});
  }
  std::printf("kills: %d left both old files, %d both new ones\n", allOld, allNew);
  EXPECT_GT(allOld, 0);
  EXPECT_GT(allNew, 0) << "no kill came after the files were committed";
}

// Eight runs at once, each with answers of its own: both files come whole from one run.
TEST(Setup, EightConcurrentRunsLeaveTheFilesOfOne) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Scratch dir;
    WriteOldFiles(dir);
    std::vector<std::unique_ptr<SetupSession>> runs;
    for (int i = 0; i < 8; ++i) runs.push_back(std::make_unique<SetupSession>(dir.path()));
    for (int i = 0; i < 8; ++i) {
      runs[static_cast<size_t>(i)]->Send("Board " + std::to_string(i) + "\nNew Sysop\n0\n" +
                                         std::to_string(i) + "\n");
      runs[static_cast<size_t>(i)]->CloseInput();
    }
    for (auto& r : runs) {
      SetupRun run = r->Wait();
      ASSERT_TRUE(run.exited);
      EXPECT_EQ(run.code, 0) << run.out;
    }
    const std::string config = dir.Read("KELVANE.CFG"), level = dir.Read("LEVEL.CFG");
    int from = -1;
    for (int i = 0; i < 8; ++i)
      if (level == std::to_string(i) + "\r\n") from = i;
    ASSERT_GE(from, 0) << "level file not whole from one run: " << level;
    EXPECT_EQ(config, "Board " + std::to_string(from) + "\r\nNew Sysop\r\nDORINFO.DEF\r\n0\r\n");
    EXPECT_EQ(StrayFiles(dir.path()), std::vector<std::string>{});
  }
}

// Temporaries an earlier version left (NAME.new and its process number) go at the start;
// files that only look alike stay.
TEST(Setup, RemovesStaleTemporariesOnStart) {
  Scratch dir;
  WriteOldFiles(dir);
  for (const char* f : {"KELVANE.CFG.new123", "LEVEL.CFG.new9", "KELVANE.CFG.donorsetup-new",
                        "LEVEL.CFG.donorsetup-ready"})
    dir.Write(f, "stale");
  const char* kept[] = {"KELVANE.CFG.new", "KELVANE.CFG.newer", "KELVANE.CFG.new12x",
                        "OTHER.CFG.new5"};
  for (const char* f : kept) dir.Write(f, "mine");
  SetupSession s(dir.path());
  ASSERT_TRUE(s.WaitOutput("BBS Name:")) << s.out();
  s.Signal(SIGINT);
  SetupRun run = s.Wait();
  EXPECT_EQ(run.code, 255);
  ExpectOldFiles(dir);  // an uncommitted leftover is undone, never moved in
  for (const char* f : {"KELVANE.CFG.new123", "LEVEL.CFG.new9", "KELVANE.CFG.donorsetup-new",
                        "LEVEL.CFG.donorsetup-ready"})
    EXPECT_FALSE(dir.Exists(f)) << f;
  for (const char* f : kept) EXPECT_EQ(dir.Read(f), "mine") << f;
}

}  // namespace
}  // namespace e2e
