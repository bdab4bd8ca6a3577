// Files a board or a sysop can leave broken: each kind of damage, in each file the door
// reads, ends the run the way that file's rules say, within a bound and never by a crash.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "tests/e2e/fake_clock.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// 104857600 bytes, still within int, so the shift does not overflow before the conversion to
// off_t.
constexpr off_t kHuge = 100 << 20;

// A file of `prefix`, `hole` NUL bytes (sparse, so it costs no disk) and `suffix`.
void WriteSparse(const Scratch& dir, const char* name, std::string_view prefix, off_t hole,
                 std::string_view suffix) {
  // The ASSERT macros below leave only the function they stand in, which must therefore return
  // void; the files that use this helper call it from lambdas that return nothing.
  int fd = open(dir.At(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, prefix.data(), prefix.size()), static_cast<ssize_t>(prefix.size()));
  // Lengthening the file makes the hole, which reads as NUL bytes. With prefix "Board" the length
  // becomes 5 + 104857600 = 104857605, and the suffix starts at that offset.
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(prefix.size()) + hole), 0);
  // ftruncate leaves the write position just after the prefix. Without this seek the suffix would
  // land at the start of the hole, and the file would end in NUL bytes.
  lseek(fd, 0, SEEK_END);
  ASSERT_EQ(write(fd, suffix.data(), suffix.size()), static_cast<ssize_t>(suffix.size()));
  close(fd);
}

// The length is given because the text holds NUL bytes: built from the bare literal, the string
// would stop at the first of them, after 8 of its 20 bytes.
const std::string kGarbage("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe\x80\x01", 20);

// Picks the dialogue that the test body holds with the door: which texts it waits for, how many
// keys it sends and how long it allows. The checks of signal, code and message after the switch
// are shared, except by kScreenMissing, which returns before them.
enum class Outcome {
  kDonor,        // the thanks, then exit 0 after the key
  kNoDecision,   // exit 0 after the banner's key, neither screen
  kRuns,         // the banner shows: the file was good enough
  kFatal,        // a start-up message and exit code (no banner)
  kRuntimeError, // after the banner's key, the runtime error and its code
  kScreenMissing,  // a non-donor: the screen file's missing message, then the appeal
};

// One row of the tables below. It is an aggregate, so a row may stop after any member from the
// outcome on: the code is then 0, the message is not checked and the door runs as the test's own
// user.
struct BadFile {
  const char* name;
  const char* file;                             // which file is damaged
  // Runs after the good board is written and before the door starts, so exactly one file differs
  // from a working set-up.
  std::function<void(const Scratch&)> damage;
  Outcome outcome;
  int code = 0;
  const char* message = nullptr;  // on the sysop's screen
  // Root opens a file whatever its mode, so a mode of 0 proves something only when the door runs
  // as another user.
  bool asNobody = false;          // file modes must bind
};
// GoogleTest finds this by the argument's namespace and uses it to name the parameter in its
// output; otherwise it would dump the struct's raw bytes.
void PrintTo(const BadFile& c, std::ostream* os) { *os << c.file << "/" << c.name; }

void Content(const Scratch& d, const char* file, std::string content) { d.Write(file, content); }

std::function<void(const Scratch&)> Is(const char* file, std::string content) {
  // The content is captured by value, since the row outlives this call. The file name is kept as a
  // bare pointer and so must be a string literal.
  return [file, content](const Scratch& d) { Content(d, file, content); };
}
std::function<void(const Scratch&)> IsDirectory(const char* file) {
  return [file](const Scratch& d) {
    // The name has to be free first: a directory cannot be made where a regular file stands. The
    // FIFO and the link below remove the old file for the same reason.
    std::remove(d.At(file).c_str());
    d.Mkdir(file);
  };
}
// Files that are not regular files: a FIFO nobody writes (open would wait for a writer),
// and a link to a device that never ends.
std::function<void(const Scratch&)> IsFifo(const char* file) {
  return [file](const Scratch& d) {
    std::remove(d.At(file).c_str());
    mkfifo(d.At(file).c_str(), 0644);
  };
}
std::function<void(const Scratch&)> IsEndless(const char* file) {
  return [file](const Scratch& d) {
    std::remove(d.At(file).c_str());
    if (symlink("/dev/zero", d.At(file).c_str()) != 0) std::perror("symlink");
  };
}
std::function<void(const Scratch&)> IsUnreadable(const char* file) {
  return [file](const Scratch& d) {
    d.OpenToAll();
    // The mode is taken away last, so nothing done to the directory beforehand can give it back.
    chmod(d.At(file).c_str(), 0);
  };
}

const char kTypeEmpty[] = "The Drop file type you specified, \"\", is not valid!";
const char kCantLoad[] = "HEY! Can't Load \"KELVANE.CFG\", which is the Config File!";
const char kNoDoorSys[] = "HEY! DOOR.SYS Can't be opened for input!";
const char kOuttaTime[] = "Your ran outta time!";

class BadFiles : public testing::TestWithParam<BadFile> {};

// Builds a working board, damages one file, starts the door and plays the caller's part as far as
// the outcome goes. The waits are the bound: a door that hangs on a file fails an ASSERT instead
// of stalling the suite.
TEST_P(BadFiles, EndAsTheRulesSay) {
  const BadFile& c = GetParam();
  Scratch dir;
  if (c.asNobody)
    if (std::string why = OtherUserUnavailable(dir); !why.empty()) GTEST_SKIP() << why;
  // With 20 in LEVEL.CFG, a caller at level 21 gets the thanks and one at 20 gets the appeal. The
  // missing screen file shows up only on the appeal's path, so that outcome needs the caller at
  // 20.
  WriteBoard(dir, 20, "John Public", c.outcome == Outcome::kScreenMissing ? 20 : 21);
  c.damage(dir);
  DoorOptions o;
  o.asNobody = c.asNobody;
  Door door(dir, o);
  ExitStatus st;
  switch (c.outcome) {
    case Outcome::kFatal:
      st = door.WaitExit(8000);
      ASSERT_TRUE(st.exited) << door.Describe();
      EXPECT_FALSE(door.caller().Contains("Press A Key!"));
      break;
    case Outcome::kRuns:
      // The long wait leaves room for the 100 MiB config and drop files, which are read before the
      // banner appears.
      ASSERT_TRUE(door.WaitCaller("Press A Key!", 15000)) << door.Describe();
      door.SendCaller("x");
      // The board's name is left out here because some rows damage it: the config file's LongLines
      // row makes it 5000 letters.
      ASSERT_TRUE(door.WaitCaller("Press A Key For ")) << door.Describe();
      door.SendCaller("x");
      st = door.WaitExit(3000);
      ASSERT_TRUE(st.exited) << door.Describe();
      break;
    case Outcome::kDonor:
    case Outcome::kNoDecision:
    case Outcome::kRuntimeError:
      ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
      door.Mark();
      door.SendCaller("x");
      // A donor sees the thanks and has to press a second key. In the other two outcomes the door
      // must end by itself after the first.
      if (c.outcome == Outcome::kDonor) {
        ASSERT_TRUE(door.WaitCaller("Press A Key For Example Board", 15000)) << door.Describe();
        door.SendCaller("x");
      }
      st = door.WaitExit(15000);
      ASSERT_TRUE(st.exited) << door.Describe();
      if (c.outcome != Outcome::kDonor) {
        // The search minds case, so two are needed: "Registered" belongs to the thanks ("Your A
        // Registered User"), "unregistered" to the appeal.
        EXPECT_FALSE(door.caller().Contains("Registered")) << door.Describe();
        EXPECT_FALSE(door.caller().Contains("unregistered")) << door.Describe();
      }
      std::printf("%s: ended %.2f s after the banner's key\n", c.name, st.seconds);
      break;
    case Outcome::kScreenMissing:
      ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
      door.SendCaller("x");
      // Here the message must reach the caller too, unlike the start-up and runtime errors, which
      // the shared checks allow on the sysop's screen alone.
      ASSERT_TRUE(door.WaitCaller(c.message, 3000)) << door.Describe();
      EXPECT_TRUE(door.WaitSysop(c.message, 3000)) << door.Describe();
      EXPECT_TRUE(door.WaitCaller("JOHN, Your an unregistered member!", 3000)) << door.Describe();
      return;  // the appeal goes on as usual
  }
  // A crash ends the process by a signal, which the exit code alone might not tell apart from an
  // ordinary ending.
  EXPECT_EQ(st.signal, 0);
  EXPECT_EQ(st.code, c.code) << door.Describe();
  if (c.message) {
    EXPECT_TRUE(door.sysop().Contains(c.message)) << door.Describe();
    // The raw bytes are searched, not the screen, so a message that was sent and then cleared
    // still counts. Twelve characters, such as "Runtime erro", are enough to catch one that was
    // sent in part.
    EXPECT_EQ(door.callerBytes().find(std::string(c.message).substr(0, 12)), std::string::npos);
  }
}

std::string Blanks(size_t n) { return std::string(n, ' '); }

// An empty file gives no decision, but a blank line reads as a level that makes the caller a
// donor. Ctrl-Z ends the text: placed first it acts like an empty file, and after two blanks it
// hides "ten", which would otherwise give error 106. Literals are split after \x1a where the next
// character could be taken as another hex digit, as in "\x1a" "20". The last argument turns each
// row's name into the test's name, so names must be unique within a suite and free of punctuation.
INSTANTIATE_TEST_SUITE_P(
    LevelFile, BadFiles,
    testing::Values(
        BadFile{"Empty", "LEVEL.CFG", Is("LEVEL.CFG", ""), Outcome::kNoDecision, 0},
        BadFile{"OnlyCrLf", "LEVEL.CFG", Is("LEVEL.CFG", "\r\n"), Outcome::kDonor, 0},
        BadFile{"NulBytes", "LEVEL.CFG", Is("LEVEL.CFG", std::string("\0\0\0\r\n", 5)),
                Outcome::kDonor, 0},
        BadFile{"NulBytesThenWord", "LEVEL.CFG", Is("LEVEL.CFG", std::string("\0\0ten", 5)),
                Outcome::kRuntimeError, 106, "Runtime error 106 at "},
        BadFile{"LongBlankLine", "LEVEL.CFG", Is("LEVEL.CFG", Blanks(5000) + "ten\r\n"),
                Outcome::kRuntimeError, 106, "Runtime error 106 at "},
        BadFile{"LongNumber", "LEVEL.CFG", Is("LEVEL.CFG", std::string(400, '7') + "\r\n"),
                Outcome::kRuntimeError, 106, "Runtime error 106 at "},
        BadFile{"Huge", "LEVEL.CFG",
                [](const Scratch& d) { WriteSparse(d, "LEVEL.CFG", "", kHuge, "ten\r\n"); },
                Outcome::kRuntimeError, 106, "Runtime error 106 at "},
        BadFile{"Garbage", "LEVEL.CFG", Is("LEVEL.CFG", kGarbage), Outcome::kRuntimeError, 106,
                "Runtime error 106 at "},
        BadFile{"CtrlZFirst", "LEVEL.CFG", Is("LEVEL.CFG", "\x1a" "20\r\n"),
                Outcome::kNoDecision, 0},
        BadFile{"CtrlZInTheMiddle", "LEVEL.CFG", Is("LEVEL.CFG", "  \x1a" "ten\r\n"),
                Outcome::kDonor, 0},
        BadFile{"Directory", "LEVEL.CFG", IsDirectory("LEVEL.CFG"), Outcome::kRuntimeError, 5,
                "Runtime error 005 at "},
        BadFile{"Unreadable", "LEVEL.CFG", IsUnreadable("LEVEL.CFG"), Outcome::kRuntimeError, 5,
                "Runtime error 005 at ", true},
        BadFile{"Fifo", "LEVEL.CFG", IsFifo("LEVEL.CFG"), Outcome::kRuntimeError, 5,
                "Runtime error 005 at "},
        BadFile{"Endless", "LEVEL.CFG", IsEndless("LEVEL.CFG"), Outcome::kRuntimeError, 5,
                "Runtime error 005 at "}),
    [](const testing::TestParamInfo<BadFile>& i) { return std::string(i.param.name); });

// The third line holds the drop file type. A file that opens but gives no valid type ends with
// code 1; one that cannot be opened as a regular file ends with code 0 and another message. Ctrl-Z
// before the third line leaves the type empty, while overlong first and second lines must not
// shift it.
INSTANTIATE_TEST_SUITE_P(
    ConfigFile, BadFiles,
    testing::Values(
        BadFile{"Empty", "KELVANE.CFG", Is("KELVANE.CFG", ""), Outcome::kFatal, 1, kTypeEmpty},
        BadFile{"OnlyCrLf", "KELVANE.CFG", Is("KELVANE.CFG", "\r\n"), Outcome::kFatal, 1,
                kTypeEmpty},
        BadFile{"NulBytes", "KELVANE.CFG",
                Is("KELVANE.CFG", std::string("\0\r\n\0\r\n\0\r\n\0\r\n", 12)), Outcome::kFatal,
                1, "Valid types are: LOCAL, DOOR.SYS, DORINFO.DEF and DOOR32.SYS."},
        BadFile{"LongLines", "KELVANE.CFG",
                Is("KELVANE.CFG", std::string(5000, 'B') + "\r\n" + std::string(5000, 'S') +
                                      "\r\nDOOR.SYS\r\n0\r\n"),
                Outcome::kRuns, 0},
        BadFile{"Huge", "KELVANE.CFG",
                [](const Scratch& d) {
                  // The board's name becomes a line of 104857605 bytes. To run, the door has to
                  // get past it to the CR LF and still find DOOR.SYS on the third line.
                  WriteSparse(d, "KELVANE.CFG", "Board", kHuge, "\r\nSysop\r\nDOOR.SYS\r\n0\r\n");
                },
                Outcome::kRuns, 0},
        BadFile{"Garbage", "KELVANE.CFG", Is("KELVANE.CFG", kGarbage), Outcome::kFatal, 1,
                "Valid types are: LOCAL, DOOR.SYS, DORINFO.DEF and DOOR32.SYS."},
        BadFile{"CtrlZInTheMiddle", "KELVANE.CFG",
                Is("KELVANE.CFG", "Board\r\nSysop\r\n\x1a" "DOOR.SYS\r\n0\r\n"), Outcome::kFatal,
                1, kTypeEmpty},
        BadFile{"Directory", "KELVANE.CFG", IsDirectory("KELVANE.CFG"), Outcome::kFatal, 0,
                kCantLoad},
        BadFile{"Unreadable", "KELVANE.CFG", IsUnreadable("KELVANE.CFG"), Outcome::kFatal, 0,
                kCantLoad, true},
        BadFile{"Fifo", "KELVANE.CFG", IsFifo("KELVANE.CFG"), Outcome::kFatal, 0, kCantLoad},
        BadFile{"Endless", "KELVANE.CFG", IsEndless("KELVANE.CFG"), Outcome::kFatal, 0,
                kCantLoad}),
    [](const testing::TestParamInfo<BadFile>& i) { return std::string(i.param.name); });

// A DOOR.SYS without a usable port line makes the run local; without minutes the caller
// is then put out at once.
INSTANTIATE_TEST_SUITE_P(
    DropFile, BadFiles,
    testing::Values(
        BadFile{"Empty", "DOOR.SYS", Is("DOOR.SYS", ""), Outcome::kFatal, 0, kOuttaTime},
        BadFile{"OnlyCrLf", "DOOR.SYS", Is("DOOR.SYS", "\r\n"), Outcome::kFatal, 0, kOuttaTime},
        BadFile{"NulBytes", "DOOR.SYS", Is("DOOR.SYS", std::string(64, '\0')), Outcome::kFatal,
                0, kOuttaTime},
        BadFile{"LongLines", "DOOR.SYS",
                Is("DOOR.SYS", DoorSys(std::string(5000, 'N'), 21, 60)), Outcome::kRuns, 0},
        BadFile{"Huge", "DOOR.SYS",
                [](const Scratch& d) {
                  std::string s = DoorSys("John Public", 21, 60);
                  // Start of the second line: just past the first CR LF.
                  size_t line2 = s.find("\r\n") + 2;
                  // The hole goes inside the second line, right after "19200". Skipping five
                  // characters of the original drops what "19200" replaces, so the later lines
                  // keep their numbers.
                  WriteSparse(d, "DOOR.SYS", s.substr(0, line2) + "19200", kHuge, s.substr(line2 + 5));
                },
                Outcome::kRuns, 0},
        BadFile{"Garbage", "DOOR.SYS", Is("DOOR.SYS", kGarbage), Outcome::kFatal, 0, kOuttaTime},
        BadFile{"CtrlZInTheMiddle", "DOOR.SYS",
                [](const Scratch& d) {
                  std::string s = DoorSys("John Public", 21, 60);
                  size_t at = 0;
                  for (int i = 0; i < 10; ++i) at = s.find("\r\n", at) + 2;
                  d.Write("DOOR.SYS", s.substr(0, at) + "\x1a" + s.substr(at));
                },
                Outcome::kFatal, 0, kOuttaTime},
        BadFile{"Directory", "DOOR.SYS", IsDirectory("DOOR.SYS"), Outcome::kFatal, 0, kNoDoorSys},
        BadFile{"Unreadable", "DOOR.SYS", IsUnreadable("DOOR.SYS"), Outcome::kFatal, 0,
                kNoDoorSys, true},
        BadFile{"Fifo", "DOOR.SYS", IsFifo("DOOR.SYS"), Outcome::kFatal, 0, kNoDoorSys},
        BadFile{"Endless", "DOOR.SYS", IsEndless("DOOR.SYS"), Outcome::kFatal, 0, kNoDoorSys}),
    [](const testing::TestParamInfo<BadFile>& i) { return std::string(i.param.name); });

const char kNoScreen[] = "File: UNREG.ANS Missing! Please tell the SysOp.";

// The door carries on without this file, so these rows check a message and the appeal that
// follows, and their code of 0 is never compared.
INSTANTIATE_TEST_SUITE_P(
    ScreenFile, BadFiles,
    testing::Values(
        BadFile{"Directory", "UNREG.ANS", IsDirectory("UNREG.ANS"), Outcome::kScreenMissing, 0,
                kNoScreen},
        BadFile{"Fifo", "UNREG.ANS", IsFifo("UNREG.ANS"), Outcome::kScreenMissing, 0, kNoScreen},
        BadFile{"Endless", "UNREG.ANS", IsEndless("UNREG.ANS"), Outcome::kScreenMissing, 0,
                kNoScreen}),
    [](const testing::TestParamInfo<BadFile>& i) { return std::string(i.param.name); });

// A /D directory and the drop file's name that together exceed 255 characters are a
// file that cannot be opened, never a cut name: the cut name holds a drop file here too.
class LongDropPath : public testing::TestWithParam<size_t> {};

TEST_P(LongDropPath, IsAFileThatCannotBeOpened) {
  // The length of the directory alone. The backslash and DOOR.SYS add 9, so 246 gives 255, which
  // still fits, and 247 gives 256.
  const size_t length = GetParam();
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 21);
  const std::string first(120, 'a');
  // The second part fills up to the wanted length: for 246 it is 246 - 120 - 1 = 125 letters.
  const std::string drop = first + "/" + std::string(length - first.size() - 1, 'b');
  dir.Mkdir(first);
  dir.Mkdir(drop);
  // Serves to measure the joined name and to cut it; the file itself is written with a forward
  // slash.
  std::string joined = drop + "\\DOOR.SYS";
  dir.Write(drop + "/DOOR.SYS", DoorSys("John Public", 21, 60));
  // Puts a valid drop file where a name cut at 255 characters would point: DOOR.SY for 247, DOOR
  // for 250, D for 253. A door that cut the name would then start normally and fail the checks
  // below. Lengths of 254 and more would leave no letter to cut to.
  if (joined.size() > 255)
    dir.Write(drop + "/" + joined.substr(drop.size() + 1, 255 - drop.size() - 1),
              DoorSys("Cut Name", 21, 60));
  DoorOptions o;
  o.args = {"/D" + drop};
  Door door(dir, o);
  if (joined.size() <= 255) {
    ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
    // The banner alone would not show which drop file was read; the name does.
    EXPECT_TRUE(door.WaitSysop("John Public")) << "the status line names the caller"
                                                << door.Describe();
    return;
  }
  ExitStatus st = door.WaitExit(6000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_EQ(st.code, 0);
  EXPECT_TRUE(door.sysop().Contains(kNoDoorSys)) << door.Describe();
  EXPECT_FALSE(door.caller().Contains("Press A Key!")) << door.Describe();
}

// 246 characters and the backslash leave room for DOOR.SYS; one more does not.
INSTANTIATE_TEST_SUITE_P(Lengths, LongDropPath, testing::Values(246, 247, 250, 253));

// A screen file of every byte value and broken sequences reaches the caller unchanged up
// to its Ctrl-Z, and the local interpreter survives it. The appeal's pauses are not the
// point here: the door runs on a clock ten times as fast where libfaketime is installed.
TEST(BadScreenFile, GarbageGoesOutUnchangedUpToCtrlZ) {
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 20);
  // Gathers the 255 byte values other than 26, NUL included. 26 is Ctrl-Z and would end the file
  // before the sequences that follow.
  std::string art;
  for (int i = 0; i < 256; ++i)
    if (i != 26) art += static_cast<char>(i);
  // An escape broken off by the next one, a position far off the screen, a long run of empty
  // parameters and an outsize clear: input that a careless interpreter could turn into a bad
  // index.
  art += "\x1b[\x1b[999;999H\x1b[?25l\x1b[;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;m\x1b[99999999J";
  // A parameter of 300 digits overflows any ordinary integer, so the interpreter has to limit it
  // while reading.
  art += "\x1b[s\x1b[u\x1b[2J\x1b[K\x1b[" + std::string(300, '1') + "C";
  // The literal is split because A is a hex digit and would otherwise become part of the \x1a
  // escape.
  dir.Write("UNREG.ANS", art + "\x1a" "AFTER THE END");
  DoorOptions o;
  o.decodeCaller = false;  // this file crashes libvterm; the caller's bytes are checked
  if (!FastClock(o, 10)) std::printf("libfaketime is not installed: the appeal takes its real 18 s\n");
  Door door(dir, o);
  // The caller's bytes are not decoded in this test, so its waits watch the sysop's screen
  // instead.
  ASSERT_TRUE(door.WaitSysop("Press A Key!")) << door.Describe();
  door.SendCaller("x");
  ASSERT_TRUE(door.WaitSysop("JOHN, Your an unregistered member!", 8000)) << door.Describe();
  // This line is reached once the appeal's text shows, which comes after the screen file. The find
  // compares the full length, NULs included, so the art must have gone out in one unbroken piece
  // with nothing inserted or translated.
  EXPECT_NE(door.callerBytes().find(art), std::string::npos);
  EXPECT_EQ(door.callerBytes().find("AFTER THE END"), std::string::npos);
  // Long enough for the appeal's real 18 s, in case the clock could not be sped up.
  ASSERT_TRUE(door.WaitSysop("Please Register...Press A Key To Goto BBS", 25000))
      << door.Describe();
  door.SendCaller("x");
  ExitStatus st = door.WaitExit(3000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_EQ(st.code, 0);
}

}  // namespace
}  // namespace e2e
