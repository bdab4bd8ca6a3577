// The console directory by who owns it: a per-user directory whose name another user has
// taken first (the door makes one of its own beside it, donorwatch finds it there and
// never speaks to what stands under the taken name), and a socket renamed away in the
// door's own directory.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/impostor.h"
#include "tests/e2e/local_user.h"
#include "tests/e2e/watcher.h"

namespace e2e {
namespace {

// The board's user: nobody when the test runs as root (the door drops to it), else the
// test's own user.
uid_t BoardUser() { return RunningAsRoot() ? 65534 : geteuid(); }

bool IsSocket(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// What stands under the name "donorcheck-UID" before the board's first door.
enum class Taken { kDirectoryWithImpostor, kOpenDirectory, kFile, kLink };

struct TakenCase {
  const char* name;
  Taken how;
  bool needsOtherUser;  // else it is made by the test's own user when not root
};

void PrintTo(const TakenCase& c, std::ostream* os) { *os << c.name; }

class WatchTakenDir : public testing::TestWithParam<TakenCase> {};

// Another user has taken the board user's per-user console directory. The door offers its
// console in a private directory of its own beside it (one for every door of the user) and
// logs where; donorwatch, root's with the taken name or the board user's own with none,
// says the taken one is not trusted, never connects there, and finds the doors; the keys
// root types reach the door alone.
TEST_P(WatchTakenDir, DoorMovesBesideAndWatchersFollowWithoutSpeakingToTheTaker) {
  const TakenCase& c = GetParam();
  Scratch d;
  if (std::string why = OtherUserUnavailable(d); !why.empty()) GTEST_SKIP() << why;
  LocalUser other;
  if (c.needsOtherUser && !other.unavailable().empty()) GTEST_SKIP() << other.unavailable();
  const bool foreign = other.unavailable().empty();
  const uid_t takerUid = foreign ? other.uid() : geteuid();
  const gid_t takerGid = foreign ? other.gid() : getegid();
  const std::string takerName = foreign ? other.name() : "";

  d.Mkdir("tmp");
  const std::string tmp = d.At("tmp");
  ASSERT_EQ(chmod(tmp.c_str(), 01777), 0);
  const uid_t board = BoardUser();
  const std::string taken = tmp + "/donorcheck-" + std::to_string(board);
  std::string says;  // what donorwatch says of the taken name
  switch (c.how) {
    case Taken::kDirectoryWithImpostor:
    case Taken::kOpenDirectory:
      ASSERT_EQ(mkdir(taken.c_str(), 0700), 0);
      ASSERT_EQ(chmod(taken.c_str(), c.how == Taken::kOpenDirectory ? 0777 : 0700), 0);
      says = " belongs to user " + takerName + ", not to uid " + std::to_string(board);
      break;
    case Taken::kFile:
      d.Write("tmp/donorcheck-" + std::to_string(board), "");
      says = " is not a directory";
      break;
    case Taken::kLink:
      d.Mkdir("elsewhere");
      ASSERT_EQ(symlink(d.At("elsewhere").c_str(), taken.c_str()), 0);
      says = " is a symbolic link, not a directory of uid " + std::to_string(board) + "'s";
      break;
  }
  ASSERT_EQ(lchown(taken.c_str(), takerUid, takerGid), 0);
  says = taken + says + ": not trusted";
  std::vector<std::string> impostorPaths;
  if (c.how == Taken::kDirectoryWithImpostor) impostorPaths.push_back(taken + "/node1.sock");
  Impostor impostor(impostorPaths, takerUid, takerGid);
  ASSERT_TRUE(impostor.ok());

  const std::vector<std::string> perUser = {"DONORCHECK_CONSOLE_DIR=", "TMPDIR=" + tmp,
                                            "XDG_RUNTIME_DIR="};
  // No door yet: the taken name alone is refused, listed or attached to, and what root
  // types reaches nobody.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--dir", taken}, {"--dir", taken + "/"}, {"--dir", taken, "1"}}) {
    Watcher before("", {.args = args});
    before.Send("hunter2\r");
    ExitStatus st = before.WaitExit(8000);
    EXPECT_EQ(st.code, 1);
    EXPECT_NE(before.bytes().find(says), std::string::npos) << before.bytes();
  }
  EXPECT_EQ(impostor.Connections(), 0);
  EXPECT_EQ(impostor.Heard(), "");

  WriteBoard(d, 20, "John Q Public", 21);
  DoorOptions o;
  o.sysopTerminal = false;
  o.asNobody = true;
  o.env = perUser;
  Door door(d, o);
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  const std::string prefix = "donorcheck-" + std::to_string(board) + ".";
  auto madeBeside = [&] {
    std::vector<std::string> found;
    if (DIR* dir = opendir(tmp.c_str())) {
      while (struct dirent* e = readdir(dir))
        if (std::string(e->d_name).starts_with(prefix)) found.push_back(tmp + "/" + e->d_name);
      closedir(dir);
    }
    return found;
  };
  for (int waited = 0; madeBeside().empty() || !IsSocket(madeBeside()[0] + "/node1.sock");
       waited += 20) {
    ASSERT_LT(waited, 5000) << door.log();
    door.Pump(20);
  }
  const std::string made = madeBeside()[0];
  struct stat st;
  ASSERT_EQ(lstat(made.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, board);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(door.WaitLog("Node 1's console: " + taken + " is taken (it ")) << door.log();
  EXPECT_TRUE(door.WaitLog("offered in a new directory of this user's own, " + made)) << door.log();

  // A second door of the board's user joins the first.
  Scratch e;
  if (std::string why = OtherUserUnavailable(e); !why.empty()) GTEST_SKIP() << why;
  WriteBoard(e, 20, "Jane Doe", 21);
  o.args = {"/N2"};
  Door second(e, o);
  ASSERT_TRUE(second.WaitCaller("Press A Key!")) << second.Describe();
  for (int waited = 0; !IsSocket(made + "/node2.sock"); waited += 20) {
    ASSERT_LT(waited, 5000) << second.log();
    second.Pump(20);
  }
  EXPECT_EQ(madeBeside().size(), 1u);
  EXPECT_TRUE(second.WaitLog("offered in " + made + " instead")) << second.log();

  for (bool asBoardUser : {false, true}) {
    SCOPED_TRACE(asBoardUser ? "the board user's donorwatch" : "root's donorwatch --dir");
    WatchOptions w;
    if (asBoardUser) {
      w.asNobody = true;
      w.env = perUser;
    } else {
      w.args = {"--dir", taken};
    }
    Watcher list("", w);
    ExitStatus ls = list.WaitExit(8000);
    EXPECT_EQ(ls.code, 0);
    EXPECT_NE(list.bytes().find(says), std::string::npos) << list.bytes();
    EXPECT_TRUE(std::regex_search(list.bytes(), std::regex(R"(\n1 +John Q Public)")))
        << list.bytes();
    EXPECT_TRUE(std::regex_search(list.bytes(), std::regex(R"(\n2 +Jane Doe)"))) << list.bytes();
  }

  Watcher root("", {.args = {"--dir", taken, "1"}});
  auto pump = [&](auto done) {
    for (int waited = 0; !done(); waited += 10) {
      if (waited > 5000) return false;
      door.Pump(5);
      root.Pump(5);
    }
    return true;
  };
  ASSERT_TRUE(pump([&] { return root.screen().Contains("Press A Key!"); })) << root.Describe();
  root.Send(
      "\x1b"
      "c");
  ASSERT_TRUE(pump([&] { return door.caller().Contains("You are now in CHAT"); }))
      << door.Describe();
  root.Send("hunter2");
  EXPECT_TRUE(pump([&] { return door.caller().Contains("hunter2"); })) << door.Describe();
  EXPECT_EQ(impostor.Connections(), 0);
  EXPECT_EQ(impostor.Heard(), "");

  // The doors take their sockets with them; the made directory stays for the next.
  door.HangUp();
  second.HangUp();
  EXPECT_TRUE(door.WaitExit(3000).exited);
  EXPECT_TRUE(second.WaitExit(3000).exited);
  EXPECT_FALSE(Exists(made + "/node1.sock"));
  EXPECT_FALSE(Exists(made + "/node2.sock"));
}

INSTANTIATE_TEST_SUITE_P(
    Taken, WatchTakenDir,
    testing::Values(TakenCase{"DirectoryWithImpostor", Taken::kDirectoryWithImpostor, true},
                    TakenCase{"OpenDirectory", Taken::kOpenDirectory, true},
                    TakenCase{"File", Taken::kFile, false}, TakenCase{"Link", Taken::kLink, false}),
    [](const testing::TestParamInfo<TakenCase>& i) { return std::string(i.param.name); });

// Someone who may write the door's directory renames the door's socket and puts another
// under its name: at its end the door removes its own socket where it now is, and leaves
// the other alone.
TEST(WatchDirs, DoorRemovesItsOwnSocketOnlyWhereverItWasMoved) {
  Scratch d;
  d.Mkdir("console");
  const std::string dir = d.At("console");
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  WriteBoard(d, 20, "John Q Public", 21);
  DoorOptions o;
  o.sysopTerminal = false;
  o.env = {"DONORCHECK_CONSOLE_DIR=" + dir};
  Door door(d, o);
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  const std::string sock = dir + "/node1.sock", moved = dir + "/moved.sock";
  for (int waited = 0; !IsSocket(sock); waited += 20) {
    ASSERT_LT(waited, 5000) << door.log();
    door.Pump(20);
  }
  ASSERT_EQ(rename(sock.c_str(), moved.c_str()), 0);
  int other = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  door.HangUp();
  EXPECT_TRUE(door.WaitExit(3000).exited);
  close(other);
  EXPECT_TRUE(IsSocket(sock)) << "the door removed a socket that was not its own";
  EXPECT_FALSE(Exists(moved)) << "the door left its own socket behind";
}

}  // namespace
}  // namespace e2e
