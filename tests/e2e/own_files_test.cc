// The door's own files on a directory other accounts share: its settings, its list of
// donors and its log are used only when they are the door's (a regular file of one link,
// no symbolic link, owned by the door's user, root or the directory's owner); the log's
// lines stay whole with many doors at once and follow a rotated log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

constexpr uid_t kOtherUser = 65534;  // nobody: a second local user every system has

// Only root can give a file to another user; "" when this run can.
std::string ForeignOwnerUnavailable() {
  return geteuid() == 0 ? "" : "only root can make a file owned by another user";
}

// A file of the board user's that a group member points the door's file at (a shell's
// start-up file, a private key), and the link or file he puts in its place; or the door's
// own file left writable by its group (a shared directory's usual umask), which he edits.
enum class Trap { kSymlink, kHardLink, kForeignOwner, kGroupWritable };
const char* TrapName(Trap t) {
  return t == Trap::kSymlink        ? "symlink"
         : t == Trap::kHardLink     ? "hard link"
         : t == Trap::kForeignOwner ? "foreign owner"
                                    : "group-writable";
}
const char* TrapWhy(Trap t) {
  return t == Trap::kSymlink        ? "is a symbolic link"
         : t == Trap::kHardLink     ? "has 2 links, not one"
         : t == Trap::kForeignOwner ? "is owned by uid 65534"
                                    : "may be written by users other than its owner (mode 0664;";
}
void Lay(const Scratch& dir, Trap t, const std::string& name, const std::string& target) {
  if (t == Trap::kSymlink) {
    ASSERT_EQ(symlink(target.c_str(), dir.At(name).c_str()), 0);
  } else if (t == Trap::kHardLink) {
    ASSERT_EQ(link(target.c_str(), dir.At(name).c_str()), 0);
  } else if (t == Trap::kForeignOwner) {
    dir.Write(name, dir.Read(target.substr(target.rfind('/') + 1)));
    ASSERT_EQ(chown(dir.At(name).c_str(), kOtherUser, kOtherUser), 0);
  } else {
    dir.Write(name, dir.Read(target.substr(target.rfind('/') + 1)));
    ASSERT_EQ(chmod(dir.At(name).c_str(), 0664), 0);
  }
}

// The log linked to the board user's shell start-up file: a caller whose name is a shell
// command never lands there; the sysop is told on the console, and no log is kept.
TEST(OwnFiles, ALogThatIsNotTheDoorsIsNeverWritten) {
  for (Trap t : {Trap::kSymlink, Trap::kHardLink, Trap::kForeignOwner}) {
    SCOPED_TRACE(TrapName(t));
    if (std::string why = ForeignOwnerUnavailable(); t == Trap::kForeignOwner && !why.empty()) {
      std::cout << "foreign owner: skipped: " << why << "\n";
      continue;
    }
    Scratch dir;
    WriteBoard(dir, 20, "Eve $(id>/tmp/x)", 30);
    const std::string bashrc = "# the board user's shell start-up\n";
    dir.Write("bashrc", bashrc);
    Lay(dir, t, "donorcheck.log", dir.At("bashrc"));
    DoorOptions o;
    o.defaultLog = true;
    Door door(dir, o);
    RunAsDonor(door);
    EXPECT_EQ(dir.Read("bashrc"), bashrc);
    if (t == Trap::kForeignOwner) {
      EXPECT_EQ(dir.Read("donorcheck.log"), bashrc);
    }
    EXPECT_EQ(CountOf(Joined(door.sysop()), std::string("donorcheck.log ") + TrapWhy(t)), 1u)
        << door.Describe();
    EXPECT_EQ(door.callerBytes().find("donorcheck.log"), std::string::npos);
  }
}

// donorcheck.ini linked to a private key, or written by another user to point the log at
// a file of the board's user: not read, not one of its lines quoted, the door runs on its
// defaults and says why on the console and in the log (made with mode 0640 at most).
TEST(OwnFiles, SettingsThatAreNotTheDoorsAreNotRead) {
  for (Trap t : {Trap::kSymlink, Trap::kHardLink, Trap::kForeignOwner, Trap::kGroupWritable}) {
    SCOPED_TRACE(TrapName(t));
    if (std::string why = ForeignOwnerUnavailable(); t == Trap::kForeignOwner && !why.empty()) {
      std::cout << "foreign owner: skipped: " << why << "\n";
      continue;
    }
    Scratch dir;
    WriteBoard(dir, 20, "Mira Quenby", 30);
    dir.Write("id_ed25519",
              "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAE\n"
              "log = shadow\n");
    dir.Write("shadow", "root:*:19000:0:99999:7:::\n");
    Lay(dir, t, "donorcheck.ini", dir.At("id_ed25519"));
    DoorOptions o;
    o.defaultLog = true;
    Door door(dir, o);
    RunAsDonor(door);
    EXPECT_EQ(dir.Read("shadow"), "root:*:19000:0:99999:7:::\n");
    const std::string log = dir.Read("donorcheck.log");
    EXPECT_EQ(log.find("PRIVATE"), std::string::npos) << log;
    EXPECT_EQ(log.find("b3Bl"), std::string::npos) << log;
    const std::string why = std::string("donorcheck.ini ") + TrapWhy(t);
    EXPECT_EQ(CountOf(log, why), 1u) << log;
    EXPECT_NE(Joined(door.sysop()).find(why), std::string::npos) << door.Describe();
    EXPECT_EQ(CountOf(log, "session end"), 1u) << log;
    struct stat st;
    ASSERT_EQ(stat(dir.At("donorcheck.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0137, 0u) << std::oct << st.st_mode;
  }
}

// The sysop who set the door up may be another account than the board's: a file of the
// directory's owner is the door's too, a third user's is not. The door runs as nobody;
// the two others are accounts of no name (only their ids matter), so none is left behind.
TEST(OwnFiles, TheDirectorysOwnerIsTrustedAThirdUserIsNot) {
  if (std::string why = ForeignOwnerUnavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr uid_t kSysop = 4242, kThird = 4343;
  for (uid_t owner : {kSysop, kThird}) {
    SCOPED_TRACE(owner);
    Scratch dir;
    if (std::string why = OtherUserUnavailable(dir); !why.empty()) GTEST_SKIP() << why;
    WriteBoard(dir, 20, "Mira Quenby", 30);
    dir.Write("donorcheck.ini", "log = sysop.log\n");
    ASSERT_EQ(chown(dir.At("donorcheck.ini").c_str(), owner, owner), 0);
    ASSERT_EQ(chown(dir.path().c_str(), kSysop, kSysop), 0);
    dir.OpenToAll();
    DoorOptions o;
    o.defaultLog = true;
    o.asNobody = true;
    Door door(dir, o);
    RunAsDonor(door);
    if (owner == kSysop) {
      EXPECT_EQ(CountOf(dir.Read("sysop.log"), "session end"), 1u) << door.Describe();
      EXPECT_FALSE(dir.Exists("donorcheck.log"));
    } else {
      EXPECT_FALSE(dir.Exists("sysop.log"));
      const std::string log = dir.Read("donorcheck.log");
      EXPECT_EQ(CountOf(log, "donorcheck.ini is owned by uid 4343"), 1u) << log;
      EXPECT_EQ(CountOf(log, "session end"), 1u) << log;
    }
  }
}

// Where `log` may point: a FIFO nobody reads and the sysop's own terminal (a device) are
// refused with a note and the log goes to the door's directory; an empty value is the
// default; a '#' starts a comment, never part of the file's name; an editor's byte-order
// mark is no part of the first line.
TEST(OwnFiles, WhereTheLogSettingMayPoint) {
  struct Case {
    const char* what;
    const char* ini;
    const char* file;  // where the session's lines go
    const char* note;  // on the console and in that file ("" for none)
  } cases[] = {
      {"a FIFO", "log = fifo\n", "donorcheck.log", "/fifo is a FIFO, not a regular file"},
      {"the terminal", "log = /dev/tty\n", "donorcheck.log",
       "/dev/tty is a character device (a terminal?), not a regular file"},
      {"empty", "log =\n", "donorcheck.log", ""},
      {"a comment after it", "log = e.log # the nodes' log\n", "e.log", ""},
      {"after a byte-order mark", "\xEF\xBB\xBFlog = bom.log\n", "bom.log", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    WriteBoard(dir, 20, "Mira Quenby", 30);
    ASSERT_EQ(mkfifo(dir.At("fifo").c_str(), 0600), 0);
    dir.Write("donorcheck.ini", c.ini);
    DoorOptions o;
    o.defaultLog = true;
    Door door(dir, o);
    RunAsDonor(door);
    const std::string log = dir.Read(c.file);
    EXPECT_EQ(CountOf(log, "session end"), 1u) << log;
    EXPECT_EQ(door.sysop().Contains("session"), false) << door.Describe();
    if (*c.note) {
      EXPECT_EQ(CountOf(log, c.note), 1u) << log;
      EXPECT_NE(Joined(door.sysop()).find(c.note), std::string::npos) << door.Describe();
    }
    for (const char* absent : {"e.log # the nodes' log", "e.log #"})
      EXPECT_FALSE(dir.Exists(absent));
  }
}

// A door directory a group may write (2775, the usual way to share it): said once in the
// log, with the fix.
TEST(OwnFiles, ADirectoryOthersMayWriteIsToldOnceWithTheFix) {
  Scratch dir;
  WriteBoard(dir, 20, "Mira Quenby", 30);
  ASSERT_EQ(chmod(dir.path().c_str(), 02775), 0);
  DoorOptions o;
  o.defaultLog = true;
  Door door(dir, o);
  RunAsDonor(door);
  const std::string log = dir.Read("donorcheck.log");
  EXPECT_EQ(CountOf(log, "may be written by users other than its owner"), 1u) << log;
  EXPECT_EQ(CountOf(log, "`chmod g-w " + dir.path() + "` (or `chmod +t " + dir.path() + "`)"), 1u)
      << log;
  EXPECT_EQ(CountOf(log, "session end"), 1u) << log;
}

// A log renamed away while a door runs (rotation without copytruncate): the door's next
// line goes to the new file.
TEST(OwnFiles, ARotatedLogIsFollowed) {
  Scratch dir;
  WriteBoard(dir, 20, "Mira Quenby", 30);
  DoorOptions o;
  o.defaultLog = true;
  Door door(dir, o);
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  ASSERT_EQ(rename(dir.At("donorcheck.log").c_str(), dir.At("donorcheck.log.1").c_str()), 0);
  door.SendCaller("x");
  ASSERT_TRUE(door.WaitCaller("Press A Key For")) << door.Describe();
  door.SendCaller("\r");
  ASSERT_TRUE(door.WaitExit(5000).exited);
  EXPECT_EQ(CountOf(dir.Read("donorcheck.log.1"), "session start"), 1u);
  EXPECT_EQ(CountOf(dir.Read("donorcheck.log"), "session end"), 1u);
}

// The list of donors, as editors and boards leave it: a byte-order mark, a ^Z, names
// longer than 255 characters compared whole.
TEST(OwnFiles, DonorsListLinesAreComparedWhole) {
  const std::string long255(255, 'A'), long300 = long255 + std::string(45, 'B');
  struct Case {
    const char* what;
    std::string list, caller;
    bool donor;
  } cases[] = {
      {"a byte-order mark", "\xEF\xBB\xBFPat Caller\r\n", "Pat Caller", true},
      {"after a ^Z", "Jo Bloggs\r\n\x1a\r\nPat Caller\r\n", "Pat Caller", true},
      {"a longer listed name", long300 + "\r\n", long255, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    WriteBoard(dir, 20, c.caller, 10);
    dir.Write("donors.txt", c.list);
    DoorOptions o;
    o.defaultLog = true;
    Door door(dir, o);
    ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
    door.SendCaller("x");
    EXPECT_TRUE(door.WaitCaller(c.donor ? "THANKS!!!!" : "UNREG.ANS")) << door.Describe();
    door.Signal(SIGTERM);
    ASSERT_TRUE(door.WaitExit(5000).exited);
    const std::string log = dir.Read("donorcheck.log");
    EXPECT_NE(log.find(c.donor ? ", donor, stop request, " : ", non-donor, stop request, "),
              std::string::npos)
        << log;
  }
}

// A list far larger than any board's is not used, so that it holds nothing: a stop
// request, a hang-up or SIGHUP right after the caller's key still ends the door at once.
TEST(OwnFiles, AHugeDonorsListHoldsNoStop) {
  for (const char* how : {"SIGTERM", "SIGHUP", "hang-up"}) {
    SCOPED_TRACE(how);
    Scratch dir;
    WriteBoard(dir, 20, "Pat Caller", 10);
    const int fd = open(dir.At("donors.txt").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t{1} << 30), 0);  // 1 GiB, sparse
    close(fd);
    DoorOptions o;
    o.defaultLog = true;
    Door door(dir, o);
    ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
    door.SendCaller("x");
    door.Pump(200);
    door.Mark();
    if (std::string(how) == "hang-up")
      door.HangUp();
    else
      door.Signal(std::string(how) == "SIGTERM" ? SIGTERM : SIGHUP);
    // Reading the list whole takes seconds.
    ExitStatus st = door.WaitExit(2000);
    ASSERT_TRUE(st.exited) << door.Describe();
    EXPECT_LT(st.seconds, 1.0) << door.Describe();
    EXPECT_NE(dir.Read("donorcheck.log").find("donors.txt is larger than 1024 KiB"),
              std::string::npos)
        << dir.Read("donorcheck.log");
  }
}

// A line torn by a full disk (the file ends without a line end): the next door's first
// line starts on a line of its own, and every line is whole.
TEST(OwnFiles, ALineAfterATornOneStartsOnItsOwn) {
  Scratch dir;
  WriteBoard(dir, 20, "Mira Quenby", 30);
  const std::string torn = "2026-12-24 23:59:58 donorcheck node 3: session end, caller \"Jo";
  dir.Write("donorcheck.log", torn);
  DoorOptions o;
  o.defaultLog = true;
  o.sysopTerminal = false;
  Door door(dir, o);
  RunAsDonor(door);
  const auto lines = Lines(dir.Read("donorcheck.log"));
  ASSERT_EQ(lines.size(), 3u) << dir.Read("donorcheck.log");
  EXPECT_EQ(lines[0], torn);
  EXPECT_NE(lines[1].find("donorcheck node 1: session start"), std::string::npos);
  EXPECT_NE(lines[2].find("donorcheck node 1: session end"), std::string::npos);
}

// Anyone who may read the log may lock it: a door then writes its lines without looking
// at how the file ends, and a stop still ends it at once.
TEST(OwnFiles, ALockOnTheLogHoldsNoDoor) {
  Scratch dir;
  WriteBoard(dir, 20, "Mira Quenby", 30);
  dir.Write("donorcheck.log", "");
  const int held = open(dir.At("donorcheck.log").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  DoorOptions o;
  o.defaultLog = true;
  o.sysopTerminal = false;
  Door door(dir, o);
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  door.Mark();
  door.Signal(SIGTERM);
  ExitStatus st = door.WaitExit(3000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_LT(st.seconds, 1.0) << door.Describe();
  close(held);
  const std::string log = dir.Read("donorcheck.log");
  EXPECT_EQ(CountOf(log, "donorcheck node 1: session start"), 1u) << log;
  EXPECT_EQ(CountOf(log, "donorcheck node 1: session end"), 1u) << log;
}

// A hundred doors ending at once, all appending to one log: every line whole, none empty.
TEST(OwnFiles, AHundredDoorsEndingAtOnceLeaveWholeLines) {
  Scratch dir;
  WriteBoard(dir, 20, "Mira Quenby", 30);
  constexpr int kDoors = 100;
  std::vector<std::unique_ptr<Door>> doors;
  for (int i = 0; i < kDoors; ++i) {
    DoorOptions o;
    o.defaultLog = true;
    o.sysopTerminal = false;
    o.env = {"DONORCHECK_CONSOLE=off"};
    o.args = {"/N" + std::to_string(i + 1)};
    doors.push_back(std::make_unique<Door>(dir, o));
  }
  for (auto& d : doors) ASSERT_TRUE(d->WaitCaller("Press A Key!")) << d->Describe();
  for (auto& d : doors) d->Signal(SIGTERM);
  for (auto& d : doors) ASSERT_TRUE(d->WaitExit(10000).exited) << d->Describe();
  const std::string log = dir.Read("donorcheck.log");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n');
  const auto lines = Lines(log);
  int starts = 0, ends = 0;
  for (const std::string& l : lines) {
    // "2027-01-05 06:02:37 donorcheck node N: ..."
    ASSERT_GT(l.size(), 20u) << "a line that is not whole: \"" << l << "\"";
    EXPECT_TRUE(l[4] == '-' && l[7] == '-' && l[13] == ':' && l[19] == ' ') << l;
    EXPECT_EQ(CountOf(l, " donorcheck "), 1u) << l;
    starts += l.find("session start") != std::string::npos;
    ends += l.find("session end") != std::string::npos;
  }
  EXPECT_EQ(starts, kDoors);
  EXPECT_EQ(ends, kDoors);
}

}  // namespace
}  // namespace e2e
