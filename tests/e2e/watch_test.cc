// The sysop's console of a headless node: donorwatch lists the nodes, attaches to one,
// shows its screen as a local run draws it, types as its keyboard (chat, Ctrl-Break),
// detaches; who may connect; socket names; and the caller, who notices nothing.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <regex>
#include <vector>

#include "tests/e2e/fake_clock.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/watcher.h"

namespace e2e {
namespace {

constexpr char kBanner[] = "Loading \"The Kelvane\" Version 1.0 By Pellwright";

std::string ConsoleDir(const Scratch& d) { return d.At("console"); }

DoorOptions Headless(const Scratch& d, Link link = Link::kSocket) {
  DoorOptions o;
  o.link = link;
  o.sysopTerminal = false;  // the board's node: nothing but the caller's link
  // which, on a pseudo-terminal, the board made the door's controlling terminal
  o.linkIsControllingTerminal = link == Link::kPty;
  o.env = {"DONORCHECK_CONSOLE_DIR=" + ConsoleDir(d)};
  return o;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The door offers its console once it has read the drop file: wait for the socket.
bool WaitPath(Door& door, const std::string& path, int timeoutMs = 5000) {
  for (int waited = 0; !Exists(path); waited += 20) {
    if (waited >= timeoutMs) return false;
    door.Pump(20);
  }
  return true;
}

std::string ListOutput(const std::string& dir, int& code, WatchOptions o = {}) {
  Watcher w(dir, o);
  ExitStatus st = w.WaitExit(5000);
  code = st.exited ? st.code : -1;
  return w.bytes();
}

// A socket file nobody listens on: what a node killed without warning leaves behind.
void MakeDeadSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  close(fd);
}

// Pumps the door and the watchers together until `done` or the timeout.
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

TEST(Watch, ListsNothingWhenNoNodeRuns) {
  Scratch d;
  d.Mkdir("console");
  MakeDeadSocket(ConsoleDir(d) + "/node3.sock");
  d.Write("console/notes.txt", "not a node\n");
  // A door with its console turned off is not a node to watch.
  WriteBoard(d, 20, "John Q Public", 21);
  DoorOptions o = Headless(d);
  o.env.push_back("DONORCHECK_CONSOLE=off");
  Door quiet(d, o);
  ASSERT_TRUE(quiet.WaitCaller("Press A Key!")) << quiet.Describe();
  EXPECT_FALSE(Exists(ConsoleDir(d) + "/node1.sock"));
  int code = -1;
  std::string out = ListOutput(ConsoleDir(d), code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "no door is offering its console in " + ConsoleDir(d) + "\r\n");
}

TEST(Watch, ListShowsEachNodeWithItsCallerAndWatcher) {
  Scratch d;
  WriteBoard(d, 20, "John Q Public", 21, 45);
  DoorOptions o = Headless(d);
  o.args = {"/N2"};
  Door first(d, o);
  o.link = Link::kPty;
  o.linkIsControllingTerminal = true;
  o.args = {"/N7"};
  Door second(d, o);
  ASSERT_TRUE(WaitPath(first, ConsoleDir(d) + "/node2.sock")) << first.Describe();
  ASSERT_TRUE(WaitPath(second, ConsoleDir(d) + "/node7.sock")) << second.Describe();
  struct stat st;
  ASSERT_EQ(lstat((ConsoleDir(d) + "/node2.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  int code = -1;
  std::string out = ListOutput(ConsoleDir(d), code);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n2 +John Q Public +45 min +0:00:0\d +-)")))
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n7 +John Q Public +45 min)"))) << out;

  Watcher w(ConsoleDir(d), {.args = {"7"}});
  ASSERT_TRUE(PumpUntil([&] { return w.screen().Contains("Press A Key!"); }, second, {&w}))
      << w.Describe();
  out = ListOutput(ConsoleDir(d), code);
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n7 +John Q Public .* keyboard)"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n2 +John Q Public .* -)"))) << out;

  // A node's socket goes with its door.
  first.HangUp();
  ASSERT_TRUE(first.WaitExit(3000).exited);
  EXPECT_FALSE(Exists(ConsoleDir(d) + "/node2.sock"));
}

// A dead node's socket is taken over; a live one is never stolen.
TEST(Watch, StaleSocketIsReplacedAndALiveOneKept) {
  Scratch d;
  WriteBoard(d, 20, "John Q Public", 21);
  d.Mkdir("console");
  MakeDeadSocket(ConsoleDir(d) + "/node1.sock");
  Door first(d, Headless(d));
  ASSERT_TRUE(first.WaitCaller("Press A Key!")) << first.Describe();
  Door second(d, Headless(d, Link::kPty));
  ASSERT_TRUE(WaitPath(second, ConsoleDir(d) + "/node1-2.sock")) << second.Describe();
  ASSERT_TRUE(second.WaitCaller("Press A Key!")) << second.Describe();
  EXPECT_EQ(first.log().find("another door"), std::string::npos) << first.log();
  EXPECT_NE(second.log().find("this one is node1-2.sock"), std::string::npos) << second.log();

  int code = -1;
  std::string out = ListOutput(ConsoleDir(d), code);
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n1 +John Q Public)"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n1-2 +John Q Public)"))) << out;

  // The first door answers on the name it took over: its keys are its own.
  Watcher w(ConsoleDir(d), {.args = {"1"}});
  ASSERT_TRUE(PumpUntil([&] { return w.screen().Contains("Press A Key!"); }, first, {&w}));
  w.Send("\x03");
  ExitStatus st = first.WaitExit(3000);
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 255);
  EXPECT_TRUE(second.Running());
}

// A live node that is not accepting just now (stopped, its queue of connections full)
// keeps its name, and a door starting on the same node number is not held by it.
TEST(Watch, BusyLiveSocketHoldsNoStartingDoor) {
  Scratch d;
  WriteBoard(d, 20, "John Q Public", 21);
  d.Mkdir("console");
  const std::string path = ConsoleDir(d) + "/node1.sock";
  int busy = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  ASSERT_EQ(listen(busy, 0), 0);
  std::vector<int> queued;  // connections nobody accepts, until the queue is full
  for (int i = 0; i < 16; ++i) {
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    queued.push_back(c);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
  }
  ASSERT_EQ(errno, EAGAIN) << "the queue did not fill";
  Door door(d, Headless(d));
  EXPECT_TRUE(WaitPath(door, ConsoleDir(d) + "/node1-2.sock")) << door.Describe();
  EXPECT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << "the live node's socket was taken";
  // Nor does it hold the list, which says so and goes on to the next node.
  int code = -1;
  auto start = Clock::now();
  std::string out = ListOutput(ConsoleDir(d), code);
  EXPECT_EQ(code, 0);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 4.0);
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n1 +\(did not answer\))"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n1-2 +John Q Public)"))) << out;
  // An attach to node 1 passes over it to the door that answers.
  {
    Watcher w(ConsoleDir(d), {.args = {"1"}, .rows = 26});
    ASSERT_TRUE(PumpUntil([&] { return w.screen().Contains("Press A Key!"); }, door, {&w}))
        << w.Describe();
    EXPECT_NE(w.screen().Row(25).find("node 1-2"), std::string::npos) << w.Describe();
    w.Send("\x1d");
    EXPECT_TRUE(w.WaitExit(3000).exited);
  }
  // With that door gone, the attach gives up and says why.
  door.HangUp();
  ASSERT_TRUE(door.WaitExit(3000).exited);
  Watcher w(ConsoleDir(d), {.args = {"1"}});
  ExitStatus ws = w.WaitExit(4000);
  EXPECT_TRUE(ws.exited) << "the attach hung on a node not accepting";
  EXPECT_EQ(ws.code, 1);
  EXPECT_NE(w.bytes().find("node 1 does not answer"), std::string::npos) << w.bytes();
  for (int c : queued) close(c);
  close(busy);
}

// What the watcher shows is what a local run draws: a run with a sysop's terminal
// offers its console to view, and both screens agree cell for cell, colours included.
TEST(Watch, ViewerSeesTheLocalScreenCellForCell) {
  Scratch d;
  WriteBoard(d, 20, "John Q Public", 20);
  DoorOptions o;
  o.env = {"DONORCHECK_CONSOLE_DIR=" + ConsoleDir(d)};
  Door door(d, o);
  ASSERT_TRUE(WaitPath(door, ConsoleDir(d) + "/node1.sock")) << door.Describe();
  Watcher w(ConsoleDir(d), {.args = {"1"}});
  auto same = [&] {
    for (int r = 0; r < 25; ++r) {
      if (door.sysop().Row(r) != w.screen().Row(r)) return false;
      for (int c = 0; c < 80; ++c)
        if (door.sysop().FgIndex(r, c) != w.screen().FgIndex(r, c) ||
            door.sysop().BoldAt(r, c) != w.screen().BoldAt(r, c))
          return false;
    }
    return true;
  };
  ASSERT_TRUE(PumpUntil([&] { return w.screen().Contains("Press A Key!") && same(); }, door, {&w}))
      << door.Describe() << w.Describe();
  EXPECT_TRUE(w.screen().Contains(kBanner));
  EXPECT_NE(w.screen().Row(24).find("ALT-C to Chat"), std::string::npos) << w.Describe();
  // The node's terminal keeps its keys, and the first watcher types beside it; a second
  // one only views, and says so on a terminal with no line to spare.
  EXPECT_EQ(w.bytes().find("view only"), std::string::npos);
  Watcher viewer(ConsoleDir(d), {.args = {"1"}});
  ASSERT_TRUE(
      PumpUntil([&] { return viewer.screen().Row(0).find("VIEW ONLY") != std::string::npos; }, door,
                {&w, &viewer}))
      << viewer.Describe();
  EXPECT_EQ(w.screen().Row(0).find("VIEW ONLY"), std::string::npos) << w.Describe();

  door.SendCaller(" ");
  ASSERT_TRUE(PumpUntil(
      [&] { return w.screen().Contains("Your an unregistered member!") && same(); }, door, {&w}))
      << door.Describe() << w.Describe();
  EXPECT_TRUE(w.screen().Contains("║ UNREG.ANS ║")) << w.Describe();
  // The mark stays over what the door draws after it.
  EXPECT_NE(viewer.screen().Row(0).find("VIEW ONLY"), std::string::npos) << viewer.Describe();
  // A viewer's keys go nowhere.
  viewer.Send("\x03");
  door.Pump(500);
  EXPECT_TRUE(door.Running());
}

// The watcher draws for its own terminal: UTF-8 glyphs or their ASCII forms as its
// locale says, whatever the node's.
TEST(Watch, GlyphsFollowTheWatchersLocale) {
  Scratch d;
  WriteBoard(d, 20, "John Q Public", 21);
  Door door(d, Headless(d));
  ASSERT_TRUE(WaitPath(door, ConsoleDir(d) + "/node1.sock")) << door.Describe();
  const struct {
    const char* locale;
    const char* status;
  } cases[] = {{"LANG=C.UTF-8", " Node #1 \u00b7 John Q Public"},
               {"LANG=C", " Node #1 . John Q Public"}};
  for (const auto& c : cases) {
    Watcher w(ConsoleDir(d), {.args = {"1"}, .env = {c.locale}});
    ASSERT_TRUE(PumpUntil([&] { return w.screen().Contains("Time Left:"); }, door, {&w}))
        << c.locale << w.Describe();
    EXPECT_EQ(w.screen().Row(24).find(c.status), 0u) << c.locale << w.Describe();
    w.Send("\x1d");
    EXPECT_TRUE(w.WaitExit(2000).exited);
  }
}

struct LinkCase {
  const char* name;
  Link link;
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }
class WatchHeadless : public testing::TestWithParam<LinkCase> {};

// A headless node on each kind of link: the banner, the status line and the screen file
// reach the watcher, and its keys are the node's keyboard (ALT-C chat both ways).
TEST_P(WatchHeadless, WatcherSeesTheNodeAndChatsWithTheCaller) {
  Scratch d;
  WriteBoard(d, 20, "John Q Public", 20);
  Door door(d, Headless(d, GetParam().link));
  ASSERT_TRUE(WaitPath(door, ConsoleDir(d) + "/node1.sock")) << door.Describe();
  Watcher w(ConsoleDir(d), {.args = {"1"}, .rows = 26});
  ASSERT_TRUE(PumpUntil([&] { return w.screen().Contains("Press A Key!"); }, door, {&w}))
      << w.Describe() << door.Describe();
  EXPECT_TRUE(w.screen().Contains(kBanner));
  std::string status = w.screen().Row(24);
  EXPECT_NE(status.find(" Node #1"), std::string::npos) << status;
  EXPECT_NE(status.find("John Q Public"), std::string::npos) << status;
  EXPECT_NE(status.find("Time Left:"), std::string::npos) << status;
  EXPECT_NE(w.screen().Row(25).find("Ctrl-] detaches"), std::string::npos) << w.Describe();
  EXPECT_NE(w.screen().Row(25).find("keyboard"), std::string::npos) << w.Describe();

  w.Send(
      "\x1b"
      "c");  // ALT-C as a terminal sends it
  ASSERT_TRUE(PumpUntil(
      [&] {
        return door.caller().Contains("You are now in CHAT, ALT-C quits") &&
               w.screen().Contains("You are now in CHAT, ALT-C quits");
      },
      door, {&w}))
      << w.Describe() << door.Describe();
  w.Send("hello caller");
  ASSERT_TRUE(PumpUntil([&] { return door.caller().Contains("hello caller"); }, door, {&w}))
      << door.Describe();
  door.SendCaller("hi sysop");
  ASSERT_TRUE(PumpUntil([&] { return w.screen().Contains("hi sysop"); }, door, {&w}))
      << w.Describe();
  w.Send(
      "\x1b"
      "c");
  ASSERT_TRUE(PumpUntil(
      [&] {
        return door.caller().Contains("Chat with ya later..") &&
               w.screen().Contains("Chat with ya later..");
      },
      door, {&w}))
      << w.Describe() << door.Describe();

  // The chat over, the caller's key goes on to the screen file, as the caller's
  // terminal drew it.
  door.SendCaller(" ");
  ASSERT_TRUE(
      PumpUntil([&] { return w.screen().Contains("Your an unregistered member!"); }, door, {&w}));
  for (const char* row : {"╔══════════╗", "║ UNREG.ANS ║", "╚══════════╝"}) {
    int cr, cc, wr, wc;
    ASSERT_TRUE(door.caller().Find(row, cr, cc)) << row << door.Describe();
    ASSERT_TRUE(w.screen().Find(row, wr, wc)) << row << w.Describe();
    EXPECT_EQ(cc, wc) << row;
  }
}

INSTANTIATE_TEST_SUITE_P(Links, WatchHeadless,
                         testing::Values(LinkCase{"Pty", Link::kPty},
                                         LinkCase{"Socket", Link::kSocket}),
                         [](const testing::TestParamInfo<LinkCase>& i) {
                           return std::string(i.param.name);
                         });

// Ctrl-] leaves the door running; a new watcher gets the whole screen; others only
// view, a fourth is refused (the list still shows the node); the keyboard passes on when its holder
// leaves; Ctrl-C from the holder ends the door with 255 and every watcher sees how.
TEST(Watch, DetachReattachViewAndBreak) {
  Scratch d;
  WriteBoard(d, 20, "John Q Public", 21);
  Door door(d, Headless(d, Link::kPty));
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  {
    Watcher w(ConsoleDir(d), {.args = {"1"}});
    ASSERT_TRUE(PumpUntil([&] { return w.screen().Contains("Press A Key!"); }, door, {&w}));
    w.Send("\x1d");
    ExitStatus st = w.WaitExit(2000);
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.code, 0);
    EXPECT_TRUE(w.screen().Contains("detached from node 1; the door goes on")) << w.Describe();
  }
  door.Pump(300);
  ASSERT_TRUE(door.Running());

  Watcher holder(ConsoleDir(d), {.args = {"1"}});
  ASSERT_TRUE(PumpUntil(
      [&] {
        return holder.screen().Contains(kBanner) &&
               holder.screen().Row(24).find("Time Left:") != std::string::npos;
      },
      door, {&holder}))
      << holder.Describe();
  Watcher viewer(ConsoleDir(d), {.args = {"1"}, .rows = 26});
  ASSERT_TRUE(PumpUntil([&] { return viewer.screen().Contains("Press A Key!"); }, door,
                        {&holder, &viewer}));
  Watcher late(ConsoleDir(d), {.args = {"1"}});
  ASSERT_TRUE(PumpUntil([&] { return late.screen().Contains("Press A Key!"); }, door,
                        {&holder, &viewer, &late}));
  EXPECT_NE(viewer.bytes().find("view only, the keyboard is another's"), std::string::npos);
  EXPECT_NE(viewer.screen().Row(25).find("view only"), std::string::npos) << viewer.Describe();
  // Every watcher's place is taken: the list still shows the node, before and after a
  // fourth attach is refused.
  const std::regex full(R"((^|\n)1 +John Q Public +\d+ min +\d+:\d\d:\d\d +keyboard \+2\r?\n)");
  int code = -1;
  std::string list = ListOutput(ConsoleDir(d), code);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(std::regex_search(list, full)) << list;
  {
    Watcher fourth(ConsoleDir(d), {.args = {"1"}});
    ExitStatus st = fourth.WaitExit(2000);
    EXPECT_EQ(st.code, 1);
    EXPECT_NE(fourth.bytes().find("refused: 3 watchers are attached already"), std::string::npos)
        << fourth.bytes();
  }
  list = ListOutput(ConsoleDir(d), code);
  EXPECT_TRUE(std::regex_search(list, full)) << list;
  viewer.Send(
      "\x03\x1b"
      "c");
  PumpUntil([] { return false; }, door, {&holder, &viewer, &late}, 600);
  EXPECT_TRUE(door.Running());
  EXPECT_FALSE(door.caller().Contains("CHAT"));

  holder.Send("\x1d");
  EXPECT_TRUE(holder.WaitExit(2000).exited);
  ASSERT_TRUE(
      PumpUntil([&] { return viewer.screen().Row(25).find("keyboard") != std::string::npos; }, door,
                {&viewer, &late}))
      << viewer.Describe();

  door.Mark();
  viewer.Send("\x03");
  ExitStatus st = door.WaitExit(2000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_EQ(st.code, 255);
  EXPECT_LT(st.seconds, 1.0);
  for (Watcher* w : {&viewer, &late}) {
    ExitStatus ws = w->WaitExit(2000);
    EXPECT_TRUE(ws.exited);
    EXPECT_EQ(ws.code, 0);
    EXPECT_TRUE(
        w->screen().Contains("node 1 ended: Ctrl-Break at the local keyboard (exit code 255)"))
        << w->Describe();
  }
  EXPECT_TRUE(late.screen().Contains("^C")) << "the door's last screen reached the watcher";
  EXPECT_FALSE(Exists(ConsoleDir(d) + "/node1.sock"));
}

// Killed while attached, donorwatch gives the sysop's terminal back as it found it (line
// mode, echo, the cursor shown) and dies of the signal at once; one it inherited as
// ignored (nohup) it goes on ignoring.
TEST(Watch, KilledWatcherGivesTheTerminalBack) {
  Scratch d;
  WriteBoard(d, 20, "John Q Public", 21);
  Door door(d, Headless(d));
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  auto lineMode = [](Watcher& w) {
    struct termios t {};
    return w.Modes(t) && (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
  };
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGUSR1}) {
    SCOPED_TRACE(strsignal(sig));
    Watcher w(ConsoleDir(d), {.args = {"1"}, .ignoredSignals = {SIGINT}});
    ASSERT_TRUE(PumpUntil([&] { return w.screen().Contains("Press A Key!"); }, door, {&w}));
    ASSERT_FALSE(lineMode(w)) << "attached, the terminal is raw";
    if (sig == SIGTERM) {
      w.Signal(SIGINT);
      PumpUntil([] { return false; }, door, {&w}, 300);
      ASSERT_TRUE(w.Running()) << "an ignored signal ended it";
      EXPECT_FALSE(lineMode(w));
    }
    const size_t before = w.bytes().size();
    w.Signal(sig);
    ExitStatus st = w.WaitExit(3000);
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.signal, sig);
    EXPECT_TRUE(lineMode(w));
    EXPECT_NE(w.bytes().find("\x1b[?25h", before), std::string::npos) << "the cursor shown again";
  }
  EXPECT_TRUE(door.Running());
}

// Another user cannot even reach the socket (0600); with the socket opened up by
// hand, the door itself refuses him, says why, and logs it.
TEST(Watch, AnotherUserIsRefused) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to run the watcher as another user";
  Scratch d;
  if (std::string why = OtherUserUnavailable(d); !why.empty()) GTEST_SKIP() << why;
  d.OpenToAll();
  WriteBoard(d, 20, "John Q Public", 21);
  Door door(d, Headless(d));
  const std::string sock = ConsoleDir(d) + "/node1.sock";
  ASSERT_TRUE(WaitPath(door, sock)) << door.Describe();
  chmod(ConsoleDir(d).c_str(), 0777);
  {
    Watcher w(ConsoleDir(d), {.args = {"1"}, .asNobody = true});
    ExitStatus st = w.WaitExit(3000);
    EXPECT_EQ(st.code, 1);
    EXPECT_NE(w.bytes().find("Permission denied"), std::string::npos) << w.bytes();
  }
  chmod(sock.c_str(), 0666);
  Watcher w(ConsoleDir(d), {.args = {"1"}, .asNobody = true});
  ExitStatus st = w.WaitExit(3000);
  EXPECT_EQ(st.code, 1);
  EXPECT_NE(w.bytes().find("refused: only the door's own user and root may watch this node"),
            std::string::npos)
      << w.bytes();
  door.Pump(200);
  EXPECT_NE(door.log().find("refused a watcher of user 65534"), std::string::npos) << door.log();
  EXPECT_TRUE(door.Running());
}

// The keyboard's holder types a flood into the chat and never reads what the door sends
// back: the door takes the keys at a keyboard's pace and drops the rest, goes on echoing
// to the caller, and a stop request still ends it within a second.
TEST(Watch, StalledHolderHoldsNothing) {
  Scratch d;
  WriteBoard(d, 20, "John Q Public", 21);
  Door door(d, Headless(d));
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  int fd = ConnectConsole(ConsoleDir(d) + "/node1.sock");
  ASSERT_GE(fd, 0);
  std::string keys =
      "\x01"
      "A";
  auto key = [&](char kind, char code) { keys += std::string("K\x02\x00", 3) + kind + code; };
  key(1, 0x2E);  // ALT-C
  for (int i = 0; i < 4000; ++i) key(0, i % 10 == 9 ? ' ' : 'x');
  ASSERT_EQ(write(fd, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  ASSERT_TRUE(door.WaitCaller("You are now in CHAT")) << door.Describe();
  for (int waited = 0; CountOf(door.callerBytes(), "x") < 100 && waited < 10000; waited += 20)
    door.Pump(20);
  EXPECT_GE(CountOf(door.callerBytes(), "x"), 100u) << "the caller got the sysop's typing";
  EXPECT_LT(CountOf(door.callerBytes(), "x"), 3600u) << "faster than a keyboard types";
  door.Mark();
  door.Signal(SIGTERM);
  ExitStatus st = door.WaitExit(3000);
  EXPECT_TRUE(st.exited);
  EXPECT_LT(st.seconds, 1.0);
  close(fd);
}

// A build that speaks another version of the link is told so and let go.
TEST(Watch, OtherVersionIsRefusedClearly) {
  Scratch d;
  WriteBoard(d, 20, "John Q Public", 21);
  Door door(d, Headless(d));
  ASSERT_TRUE(WaitPath(door, ConsoleDir(d) + "/node1.sock"));
  int fd = ConnectConsole(ConsoleDir(d) + "/node1.sock");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd,
                  "\x7f"
                  "A",
                  2),
            2);
  std::string got;
  char buf[256];
  for (int i = 0; i < 100; ++i) {
    door.Pump(10);
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) break;  // the door closed it
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  ASSERT_EQ(got, "\x01") << "the door's version byte, then the end";
  EXPECT_TRUE(door.Running());
}

// donorwatch meets a door of another build (a socket that answers with another version
// byte): listing says so on the node's line, attaching says so and fails.
TEST(Watch, DoorOfAnotherVersionIsNamedClearly) {
  Scratch d;
  d.Mkdir("console");
  const std::string path = ConsoleDir(d) + "/node5.sock";
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  ASSERT_EQ(listen(listener, 4), 0);
  const std::string why =
      "the door speaks version 127 of the console link and this donorwatch "
      "version 1: use the donorwatch of the door's build";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;
  };
  for (const Case& c :
       {Case{{}, 0, "5       (" + why + ")"}, Case{{"5"}, 1, "donorwatch: node 5: " + why}}) {
    SCOPED_TRACE(c.args.empty() ? "list" : "attach");
    Watcher w(ConsoleDir(d), {.args = c.args});
    for (int waited = 0; w.Running() && waited < 5000; waited += 10) {
      if (int fd = accept(listener, nullptr, nullptr); fd >= 0) {
        ASSERT_EQ(write(fd, "\x7f", 1), 1);
        close(fd);
      }
      w.Pump(10);
    }
    ExitStatus st = w.WaitExit(3000);
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.code, c.code);
    EXPECT_NE(w.bytes().find(c.says), std::string::npos) << w.bytes();
  }
  close(listener);
}

// The caller's bytes without SGR parameters: the rainbow's colours follow the clock's
// hundredths, the rest of the flow is the same byte for byte.
std::string WithoutColours(const std::string& s) {
  return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), "\x1b[m");
}

// The text a caller's bytes carry, colour sequences taken out, collected as they come.
struct PlainText {
  size_t seen = 0;
  int state = 0;  // 0 text, 1 after ESC, 2 in a control sequence
  std::string text;
  bool Has(const Door& door, std::string_view what) {
    const std::string& b = door.callerBytes();
    for (; seen < b.size(); ++seen) {
      const char c = b[seen];
      if (state == 0) {
        if (c == '\x1b')
          state = 1;
        else
          text += c;
      } else if (state == 1) {
        state = c == '[' ? 2 : 0;
      } else if (c >= 0x40 && c <= 0x7e) {
        state = 0;
      }
    }
    return text.find(what) != std::string::npos;
  }
};

std::string BigScreenFile() {
  std::string s;
  for (int line = 0; line < 5000; ++line) {
    s += "\x1b[1;3" + std::to_string(line % 8) + "m";
    for (int i = 0; i < 70; ++i) s += static_cast<char>(0xB0 + (line + i) % 3);
    s += " " + std::to_string(line) + "\r\n";
  }
  return s + "\x1b[0m";
}

// Two nodes side by side, one watched (by donorwatch and by a watcher that never reads),
// one not: the callers get the same bytes at the same moments.
TEST(Watch, CallerNoticesNothingEvenWithAStalledWatcher) {
  Scratch dw, du;
  for (const Scratch* s : {&dw, &du}) {
    WriteBoard(*s, 20, "John Q Public", 20);
    s->Write("UNREG.ANS", BigScreenFile());
  }
  // On a node's pseudo-terminal the screen file leaves in many small writes, so the
  // stalled watcher is offered many frames.
  // The moments are those at which the bytes arrive: the callers' bytes and the watcher's
  // screen are read but not emulated, so that the harness's own work delays neither side.
  DoorOptions ow = Headless(dw, Link::kPty), ou = Headless(du, Link::kPty);
  ow.decodeCaller = ou.decodeCaller = false;
  // Both doors' clocks run four times as fast where libfaketime is installed, so that the
  // appeal's pauses take half a second each, no less than the bound below: a door held
  // on the watcher's account is held in real time and still shows.
  if (!FastClock(ow, 4) || !FastClock(ou, 4))
    std::printf("libfaketime is not installed: the appeal takes its real 18 s\n");
  Door watched(dw, ow);
  Door plain(du, ou);
  PlainText textW, textU;
  ASSERT_TRUE(WaitPath(watched, ConsoleDir(dw) + "/node1.sock"));
  Watcher w(ConsoleDir(dw), {.args = {"1"}, .decode = false});
  int stalled = ConnectConsole(ConsoleDir(dw) + "/node1.sock");
  ASSERT_GE(stalled, 0);
  ASSERT_EQ(write(stalled,
                  "\x01"
                  "A",
                  2),
            2);
  auto both = [&](const char* text) {
    return PumpUntil(
        [&] {
          plain.Pump(5);
          return textW.Has(watched, text) && textU.Has(plain, text);
        },
        watched, {&w}, 8000);
  };
  ASSERT_TRUE(both("Press A Key!")) << watched.Describe() << plain.Describe();
  ASSERT_TRUE(
      PumpUntil([&] { return w.bytes().find("Time Left:") != std::string::npos; }, watched, {&w}));

  watched.Mark();
  plain.Mark();
  watched.SendCaller(" ");
  plain.SendCaller(" ");
  const char* lines[] = {"JOHN, Your an unregistered member!", "It Costs Alot To Run A BBS!",
                         "Please Help In The Costs By Donating!",
                         "Please Register...Press A Key To Goto BBS"};
  double atW[4] = {}, atU[4] = {};
  for (int i = 0; i < 4; ++i) {
    auto end = Clock::now() + std::chrono::seconds(20);
    while ((atW[i] == 0 || atU[i] == 0) && Clock::now() < end) {
      watched.Pump(5);
      plain.Pump(5);
      w.Pump(5);
      if (atW[i] == 0 && textW.Has(watched, lines[i])) atW[i] = watched.SecondsSinceMark();
      if (atU[i] == 0 && textU.Has(plain, lines[i])) atU[i] = plain.SecondsSinceMark();
    }
    ASSERT_GT(atW[i], 0) << lines[i] << watched.Describe();
    ASSERT_GT(atU[i], 0) << lines[i] << plain.Describe();
  }
  int queued = 0;
  ioctl(stalled, FIONREAD, &queued);
  std::printf(
      "lines at watched %.2f %.2f %.2f %.2f s, plain %.2f %.2f %.2f %.2f s; "
      "stalled watcher holds %d bytes\n",
      atW[0], atW[1], atW[2], atW[3], atU[0], atU[1], atU[2], atU[3], queued);
  // The harness reads both pseudo-terminals in turn: under a sanitizer on a loaded machine
  // its own reading of the big screen file moves a line's arrival by a few tenths. A door
  // that waited on the stalled watcher would be late by seconds (it offers it many frames).
  constexpr double kReadingJitter = 0.5;
  EXPECT_LT(atW[0], atU[0] + kReadingJitter)
      << "the screen file and the first line wait for nothing";
  for (int i = 1; i < 4; ++i)
    EXPECT_NEAR(atW[i] - atW[i - 1], atU[i] - atU[i - 1], kReadingJitter) << lines[i];

  watched.SendCaller("k");
  plain.SendCaller("k");
  ExitStatus sw = watched.WaitExit(3000), su = plain.WaitExit(3000);
  ASSERT_TRUE(sw.exited && su.exited);
  EXPECT_EQ(sw.code, su.code);
  // What the stalled watcher was given: frames up to the moment its socket was full,
  // then nothing, not even the end (the door did not wait for room).
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = recv(stalled, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  close(stalled);
  std::string types;
  for (size_t at = 1; at + 3 <= got.size();) {
    types += got[at];
    at += 3 + (static_cast<uint8_t>(got[at + 1]) | static_cast<uint8_t>(got[at + 2]) << 8);
  }
  // Its socket filled (the door asks the kernel for 16 KiB, which it doubles); how many
  // frames that took depends on how much each one carried.
  EXPECT_GE(CountOf(types, "S"), 2u) << types;
  EXPECT_GT(got.size(), 16384u) << types;
  EXPECT_EQ(types.find('E'), std::string::npos) << types;
  EXPECT_EQ(WithoutColours(watched.callerBytes()), WithoutColours(plain.callerBytes()));
  EXPECT_GT(watched.callerBytes().size(), 100000u);
  EXPECT_TRUE(w.WaitExit(2000).exited);
  EXPECT_NE(w.bytes().find("node 1 ended: exit code 0"), std::string::npos);
}

}  // namespace
}  // namespace e2e
