// The console socket against a hostile local user: who the door offers its console to and
// where, whom donorwatch attaches to, what a flood of a watcher's input may cost the door,
// and donorwatch's own messages.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/impostor.h"
#include "tests/e2e/watcher.h"

namespace e2e {
namespace {

constexpr uid_t kNobody = 65534;

std::string ConsoleDir(const Scratch& d) { return d.At("console"); }

DoorOptions Headless(const Scratch& d) {
  DoorOptions o;
  o.sysopTerminal = false;
  o.env = {"DONORCHECK_CONSOLE_DIR=" + ConsoleDir(d)};
  return o;
}

template <typename Done>
bool PumpUntil(Done done, Door& door, std::initializer_list<Watcher*> watchers,
               int timeoutMs = 5000) {
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (Clock::now() >= end) return false;
    door.Pump(5);
    for (Watcher* w : watchers) w->Pump(5);
  }
  return true;
}

std::vector<std::string> NodeSockets(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d))
      if (std::string(e->d_name).ends_with(".sock")) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// In a shared directory with the sticky bit, another user holds every usual name of node
// 1. The door still offers its console under a name the watcher finds; the list shows the
// impostors as not trusted; `donorwatch 1` attaches to the real door, and the impostors
// never hear a byte.
TEST(WatchTrust, SquattedNamesNeitherStopTheDoorNorFoolTheWatcher) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to run the impostor as another user";
  Scratch d;
  if (std::string why = OtherUserUnavailable(d); !why.empty()) GTEST_SKIP() << why;
  d.Mkdir("console");
  ASSERT_EQ(chmod(ConsoleDir(d).c_str(), 01777), 0);
  std::vector<std::string> squatted;
  for (int copy = 1; copy <= 9; ++copy)
    squatted.push_back(ConsoleDir(d) +
                       (copy == 1 ? "/node1.sock" : "/node1-" + std::to_string(copy) + ".sock"));
  Impostor impostor(squatted);
  ASSERT_TRUE(impostor.ok());
  WriteBoard(d, 20, "John Q Public", 21);
  Door door(d, Headless(d));
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  ASSERT_TRUE(PumpUntil([&] { return NodeSockets(ConsoleDir(d)).size() == 10; }, door, {}))
      << door.log();
  EXPECT_TRUE(door.WaitLog("node1.sock is user 65534's, not a door of this user's")) << door.log();

  Watcher list(ConsoleDir(d));
  ExitStatus st = list.WaitExit(8000);
  EXPECT_EQ(st.code, 0);
  const std::string out = list.bytes();
  EXPECT_EQ(CountOf(out, "not trusted (user nobody)"), 9u) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n1 +not trusted \(user nobody\))"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n1-\d{2,6} +John Q Public)"))) << out;

  Watcher w(ConsoleDir(d), {.args = {"1"}, .rows = 26});
  ASSERT_TRUE(PumpUntil([&] { return w.screen().Contains("Press A Key!"); }, door, {&w}))
      << w.Describe() << door.log();
  EXPECT_TRUE(std::regex_search(w.screen().Row(25), std::regex(R"(node 1-\d{2,6}, keyboard)")))
      << w.Describe();
  w.Send(
      "\x1b"
      "c");
  EXPECT_TRUE(PumpUntil([&] { return door.caller().Contains("You are now in CHAT"); }, door, {&w}))
      << door.Describe();
  // An impostor named on the command line is refused without a byte sent to it.
  Watcher named(ConsoleDir(d), {.args = {"1-2"}});
  st = named.WaitExit(5000);
  EXPECT_EQ(st.code, 1);
  EXPECT_NE(named.bytes().find("node1-2.sock is not trusted (user nobody); not attached"),
            std::string::npos)
      << named.bytes();
  EXPECT_EQ(impostor.Heard(), "");
}

// Root watches the doors of the board's user: trusted when that user owns a directory
// nobody else may write, listed as not trusted in a directory everyone may write in.
TEST(WatchTrust, RootTrustsTheBoardUsersDoorsInItsOwnDirectoryOnly) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to run the door as another user";
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "a directory for everyone, with the sticky bit" : "the board user's own");
    Scratch d;
    if (std::string why = OtherUserUnavailable(d); !why.empty()) GTEST_SKIP() << why;
    d.OpenToAll();
    if (shared) {
      d.Mkdir("console");
      ASSERT_EQ(chmod(ConsoleDir(d).c_str(), 01777), 0);
    }
    WriteBoard(d, 20, "John Q Public", 21);
    DoorOptions o = Headless(d);
    o.asNobody = true;
    Door door(d, o);
    ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
    ASSERT_TRUE(PumpUntil([&] { return NodeSockets(ConsoleDir(d)).size() == 1; }, door, {}))
        << door.log();
    Watcher list(ConsoleDir(d));
    ASSERT_TRUE(list.WaitExit(5000).exited);
    if (shared) {
      EXPECT_TRUE(
          std::regex_search(list.bytes(), std::regex(R"(\n1 +not trusted \(user nobody\))")))
          << list.bytes();
      continue;
    }
    EXPECT_TRUE(std::regex_search(list.bytes(), std::regex(R"(\n1 +John Q Public)")))
        << list.bytes();
    Watcher w(ConsoleDir(d), {.args = {"1"}});
    EXPECT_TRUE(PumpUntil([&] { return w.screen().Contains("Press A Key!"); }, door, {&w}))
        << w.Describe() << door.log();
  }
}

// The door offers its console only where nobody else can put a socket in its place: not
// even in a sticky directory of another user's, whose owner may rename the door's socket.
TEST(WatchTrust, DoorOffersOnlyInADirectoryNobodyElseCanTakeItsPlaceIn) {
  struct Case {
    mode_t mode;
    bool otherOwner;
    bool offered;
    const char* says = "";
  };
  const Case cases[] = {
      {0700, false, true},
      {0755, false, true},
      {01777, false, true},
      {01770, false, true},
      {0777, false, false, "may be written by other users and has no sticky bit"},
      {0770, false, false},
      {0755, true, false, "belongs to user 65534, who could put another socket"},
      {01777, true, false, "belongs to user 65534, who could rename this door's socket away"},
  };
  for (const Case& c : cases) {
    if (c.otherOwner && !RunningAsRoot()) continue;
    SCOPED_TRACE(std::to_string(c.mode) + (c.otherOwner ? " owned by nobody" : ""));
    Scratch d;
    d.Mkdir("console");
    ASSERT_EQ(chmod(ConsoleDir(d).c_str(), c.mode), 0);
    if (c.otherOwner) {
      ASSERT_EQ(chown(ConsoleDir(d).c_str(), kNobody, kNobody), 0);
    }
    WriteBoard(d, 20, "John Q Public", 21);
    Door door(d, Headless(d));
    ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
    // Offered: the socket comes; refused: the log says so, and by then no socket came.
    const std::string sock = ConsoleDir(d) + "/node1.sock";
    struct stat st;
    if (c.offered) {
      EXPECT_TRUE(PumpUntil([&] { return lstat(sock.c_str(), &st) == 0; }, door, {})) << door.log();
    } else {
      EXPECT_TRUE(door.WaitLog("Node 1's console: not offered: " + ConsoleDir(d))) << door.log();
      EXPECT_NE(door.log().find(c.says), std::string::npos) << door.log();
      EXPECT_NE(lstat(sock.c_str(), &st), 0) << door.log();
    }
    door.HangUp();
    EXPECT_TRUE(door.WaitExit(3000).exited);
  }
}

double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

enum class Flood { kNone, kNulKeys, kLetterKeys, kJunk, kConnectLoop };

// A watcher's flood, whatever it holds, costs the door a typist's share: over the flood
// the door stays well under a core, and the caller is answered as without it.
TEST(WatchTrust, FloodFromAWatcherCostsTheDoorLittleAndTheCallerNothing) {
  struct Case {
    const char* name;
    Flood flood;
  };
  const Case cases[] = {{"none", Flood::kNone},
                        {"NUL key frames", Flood::kNulKeys},
                        {"letter key frames", Flood::kLetterKeys},
                        {"bytes that are no frames", Flood::kJunk},
                        {"connect and go", Flood::kConnectLoop}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch d;
    WriteBoard(d, 20, "John Q Public", 20);
    Door door(d, Headless(d));
    const std::string sock = ConsoleDir(d) + "/node1.sock";
    ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
    int fd = -1;
    std::string chunk;
    if (c.flood != Flood::kConnectLoop && c.flood != Flood::kNone) {
      fd = ConnectConsole(sock);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd,
                      "\x01"
                      "A",
                      2),
                2);  // attached, with the keyboard
      for (int i = 0; i < 800; ++i) {
        if (c.flood == Flood::kNulKeys)
          chunk += std::string("K\x02\x00\x00\x00", 5);
        else if (c.flood == Flood::kLetterKeys)
          chunk += std::string(
              "K\x02\x00\x00"
              "a",
              5);
        else
          chunk += std::string("K\x00\x00", 3);  // empty frames of no type the door knows
      }
    }
    // The flood comes as fast as the door's socket takes it, from a thread of its own.
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
      while (flooding) {
        if (fd >= 0) {
          pollfd p = {fd, POLLOUT, 0};
          if (poll(&p, 1, 20) > 0) {
            ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            (void)n;
          }
        } else if (c.flood == Flood::kConnectLoop) {
          int k = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
          if (connect(k, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            ssize_t n = send(k,
                             "\x01"
                             "A",
                             2, MSG_NOSIGNAL);
            (void)n;
          }
          close(k);
        } else {
          usleep(20000);
        }
      }
    });
    const double cpu0 = CpuSeconds(door.pid());
    const auto t0 = Clock::now();
    const size_t bytes0 = door.callerBytes().size();
    bool keySent = false, answered = false;
    double answeredAfter = -1;
    // A second and a half of flood at least, the caller's key in the middle of it; the
    // door's CPU figures under a flood belong to the benchmarks, this bounds them loosely.
    for (double since = 0; since < 1.5 || (!answered && since < 3.0);) {
      door.Pump(5);
      since = std::chrono::duration<double>(Clock::now() - t0).count();
      if (!keySent && since > 0.3) {
        door.SendCaller(" ");
        keySent = true;
      }
      if (keySent && !answered && door.caller().Contains("Your an unregistered member!")) {
        answered = true;
        answeredAfter = since - 0.3;
      }
    }
    const double cpu = CpuSeconds(door.pid()) - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    flooding = false;
    flood.join();
    EXPECT_TRUE(answered) << door.Describe();
    EXPECT_LT(answeredAfter, 1.5);
    EXPECT_GT(door.callerBytes().size(), bytes0);
    EXPECT_LT(cpu, 0.5 * wall) << "the door spent " << cpu << " s of CPU in " << wall << " s";
    if (fd >= 0) close(fd);
    door.Mark();
    door.Signal(SIGTERM);
    ExitStatus st = door.WaitExit(3000);
    EXPECT_TRUE(st.exited);
    EXPECT_LT(st.seconds, 1.0);
  }
}

// ENiGMA½'s socket mode: the door's controlling terminal is a pseudo-terminal that nobody
// reads while the caller is on a socket. The watcher takes the keyboard all the same: it
// starts a chat and breaks.
TEST(WatchTrust, WatcherTakesTheKeyboardBesideATerminalNobodyReads) {
  Scratch d;
  WriteBoard(d, 20, "John Q Public", 21);
  DoorOptions o;
  o.env = {"DONORCHECK_CONSOLE_DIR=" + ConsoleDir(d)};
  Door door(d, o);
  door.StopReadingSysop();
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  Watcher w(ConsoleDir(d), {.args = {"1"}, .rows = 26});
  ASSERT_TRUE(PumpUntil([&] { return w.screen().Contains("Press A Key!"); }, door, {&w}))
      << w.Describe();
  EXPECT_NE(w.screen().Row(25).find("keyboard"), std::string::npos) << w.Describe();
  w.Send(
      "\x1b"
      "c");
  ASSERT_TRUE(PumpUntil([&] { return door.caller().Contains("You are now in CHAT, ALT-C quits"); },
                        door, {&w}))
      << door.Describe();
  w.Send("from the sysop");
  ASSERT_TRUE(PumpUntil([&] { return door.caller().Contains("from the sysop"); }, door, {&w}))
      << door.Describe();
  door.Mark();
  w.Send("\x03");
  ExitStatus st = door.WaitExit(3000);
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 255);
  EXPECT_TRUE(PumpUntil([&] { return w.screen().Contains("Ctrl-Break at the local keyboard"); },
                        door, {&w}))
      << w.Describe();
}

// donorwatch says what is wrong and ends non-zero: a directory it cannot read, that does
// not exist or that is not what its name says, an option it does not know.
TEST(WatchTrust, WatcherNamesWhatIsWrong) {
  Scratch d;
  d.Write("plain-file", "not a directory\n");
  // A per-user name on a directory others may read: not the user's own.
  const std::string open = d.At("donorcheck-" + std::to_string(geteuid()));
  d.Mkdir("donorcheck-" + std::to_string(geteuid()));
  chmod(open.c_str(), 0755);
  struct Case {
    std::vector<std::string> args;
    bool asNobody;
    int code;
    std::string says;
  };
  std::vector<Case> cases = {
      {{"--dir", d.At("plain-file")},
       false,
       1,
       "cannot read the console directory " + d.At("plain-file")},
      {{"--dir", d.At("missing")},
       false,
       1,
       "donorwatch: the console directory " + d.At("missing") + " does not exist"},
      {{"--dir", d.At("missing"), "1"},
       false,
       1,
       "no door runs on node 1 (" + d.At("missing") + " does not exist)"},
      {{"--dir", open},
       false,
       1,
       "donorwatch: " + open + " is open to other users (mode 0755), not uid " +
           std::to_string(geteuid()) + "'s alone: not trusted"},
      {{"--bogus"}, false, 2, "unknown option \"--bogus\""},
      {{"-x", "1"}, false, 2, "unknown option \"-x\""},
      {{"--dir"}, false, 2, "--dir needs a directory"},
  };
  if (RunningAsRoot() && OtherUserUnavailable(d).empty()) {
    d.Mkdir("private");
    chmod(d.At("private").c_str(), 0700);
    cases.push_back(
        {{"--dir", d.At("private")},
         true,
         1,
         "cannot read the console directory " + d.At("private") + ": Permission denied"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    Watcher w(d.path(), {.args = c.args, .asNobody = c.asNobody});
    ExitStatus st = w.WaitExit(3000);
    EXPECT_EQ(st.code, c.code);
    EXPECT_NE(w.bytes().find(c.says), std::string::npos) << w.bytes();
  }
}

// Names with letters beyond ASCII are padded by the columns they take, not their bytes.
TEST(WatchTrust, ListPadsNamesByTheirWidthOnTheScreen) {
  Scratch d;
  WriteBoard(d, 20, "John Q Public", 21, 45);
  Scratch e;
  WriteBoard(e, 20, "J\x81rgen M\x94ller", 21, 45);  // CP437 u and o with diaereses
  DoorOptions o = Headless(d);
  Door first(d, o);
  o.args = {"/N2"};
  Door second(e, o);
  ASSERT_TRUE(first.WaitCaller("Press A Key!")) << first.Describe();
  ASSERT_TRUE(second.WaitCaller("Press A Key!")) << second.Describe();
  Watcher w(ConsoleDir(d));
  ASSERT_TRUE(w.WaitExit(5000).exited);
  int r1, c1, r2, c2;
  ASSERT_TRUE(w.screen().Find("John Q Public", r1, c1)) << w.Describe();
  ASSERT_TRUE(w.screen().Find("Jürgen Möller", r2, c2)) << w.Describe();
  const std::string row1 = w.screen().Row(r1), row2 = w.screen().Row(r2);
  // The column of the minutes on each row, counted in cells (one code point each here).
  auto column = [](const std::string& row) {
    size_t at = row.find("45 min");
    int col = 0;
    for (size_t i = 0; i < at && at != std::string::npos; ++col) {
      const unsigned char b = static_cast<unsigned char>(row[i]);
      i += b < 0x80 ? 1 : b >= 0xE0 ? 3 : 2;
    }
    return at == std::string::npos ? -1 : col;
  };
  EXPECT_GT(column(row1), 0) << row1;
  EXPECT_EQ(column(row1), column(row2)) << row1 << "\n" << row2;
  first.HangUp();
  second.HangUp();
}

}  // namespace
}  // namespace e2e
