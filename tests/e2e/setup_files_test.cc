// Where the setup program's files live and who else touches them: links, owners and
// modes, a directory the sysop may not write, a kill before any step, runs at the same
// time, temporaries left by a killed run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ostream>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/setup_fixture.h"

namespace e2e {
namespace {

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

// An access list (here one that lets the board's user write the configuration file) is
// something a new file would not have: that file is written in place, the other one is
// still renamed over.
TEST(Setup, AccessListKeptByWritingInPlace) {
  Scratch dir;
  WriteOldFiles(dir);
  // The kernel's form of "user::rw-, user:65534:rw-, group::r--, mask::rw-, other::r--".
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  struct {
    uint32_t version = 2;
    Entry entries[5] = {{0x01, 6, ~0u}, {0x02, 6, kBoardUser}, {0x04, 4, ~0u}, {0x10, 6, ~0u},
                        {0x20, 4, ~0u}};
  } acl;
  const std::string config = dir.At("KELVANE.CFG");
  if (setxattr(config.c_str(), "system.posix_acl_access", &acl, sizeof acl, 0) != 0)
    GTEST_SKIP() << "this file system keeps no access lists";
  const Owner configBefore = OwnerOf(config), levelBefore = OwnerOf(dir.At("LEVEL.CFG"));
  SetupRun run = RunSetup(dir.path(), "New Board\nNew Sysop\n0\n5\n");
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(dir.Read("KELVANE.CFG"), kNewConfig);
  EXPECT_EQ(dir.Read("LEVEL.CFG"), "5\r\n");
  EXPECT_EQ(OwnerOf(config).ino, configBefore.ino);
  EXPECT_NE(OwnerOf(dir.At("LEVEL.CFG")).ino, levelBefore.ino);
  decltype(acl) after{};
  ASSERT_EQ(getxattr(config.c_str(), "system.posix_acl_access", &after, sizeof after),
            static_cast<ssize_t>(sizeof acl));
  EXPECT_EQ(after.entries[1].id, kBoardUser);
  EXPECT_EQ(after.entries[1].perm, 6);
  EXPECT_EQ(StrayFiles(dir.path()), std::vector<std::string>{});
}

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

// Files with other hard links are written in place (a rename would part them): killed
// before any system call, each file holds the old lines or the new ones (with at most the
// old file's tail after them, past what the door reads), never an empty or a cut file.
TEST(Setup, KilledWhileWritingInPlaceLeavesOldOrNewLines) {
  const std::string oldConfig = kOldConfig, newConfig = kNewConfig;
  const std::string oldLevel = kOldLevel, newLevel = "5\r\n";
  // What the door reads: the first four lines, the first word of the level file.
  auto fourLines = [](const std::string& text) {
    size_t at = 0;
    for (int i = 0; i < 4 && at != std::string::npos; ++i) {
      at = text.find("\r\n", at);
      if (at != std::string::npos) at += 2;
    }
    return at == std::string::npos ? text : text.substr(0, at);
  };
  auto firstWord = [](const std::string& text) { return text.substr(0, text.find('\r')); };
  int oldSeen = 0, newSeen = 0;
  for (int killAt = 1;; ++killAt) {
    Scratch dir;
    WriteOldFiles(dir);
    ASSERT_EQ(link(dir.At("KELVANE.CFG").c_str(), dir.At("KELVANE.LNK").c_str()), 0);
    ASSERT_EQ(link(dir.At("LEVEL.CFG").c_str(), dir.At("LEVEL.LNK").c_str()), 0);
    int calls = RunKilledBeforeCall(dir.path(), "New Board\nNew Sysop\n0\n5\n", killAt);
    if (calls < 0) GTEST_SKIP() << "this system does not let a test trace a child (ptrace)";
    SCOPED_TRACE("killed before system call " + std::to_string(killAt));
    const std::string config = dir.Read("KELVANE.CFG"), level = dir.Read("LEVEL.CFG");
    ASSERT_TRUE(config == oldConfig || config.starts_with(newConfig)) << config;
    ASSERT_TRUE(level == oldLevel || level.starts_with(newLevel)) << level;
    const std::string lines = fourLines(config);
    EXPECT_TRUE(lines == oldConfig || lines == newConfig) << config;
    EXPECT_TRUE(firstWord(level) == "10" || firstWord(level) == "5") << level;
    // Still one file under both names.
    EXPECT_EQ(dir.Read("KELVANE.LNK"), config);
    EXPECT_EQ(dir.Read("LEVEL.LNK"), level);
    (lines == newConfig ? newSeen : oldSeen)++;
    if (calls < killAt) {
      // Ran to its end: both files whole and cut to the new length.
      EXPECT_EQ(config, newConfig);
      EXPECT_EQ(level, newLevel);
      break;
    }
  }
  EXPECT_GT(oldSeen, 0);
  EXPECT_GT(newSeen, 1);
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
