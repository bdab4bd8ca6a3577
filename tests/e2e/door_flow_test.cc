// The door program run as a board runs it: donor and non-donor callers, the local log-in,
// time-out, Ctrl-C, and the start-up and level-file failures with their exit codes.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <cstdio>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

constexpr char kBanner[] = "Loading \"The Kelvane\" Version 1.0 By Pellwright";

// Row 25 of the sysop's screen (the status line).
std::string StatusRow(Door& d) { return d.sysop().Row(24); }

TEST(DoorFlow, DonorIsThankedAndReturnsToTheBoard) {
  Scratch dir;
  WriteBoard(dir, 20, "John Q Public", 21);
  Door door(dir);
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  EXPECT_TRUE(door.caller().Contains(kBanner));
  ASSERT_TRUE(door.WaitSysop("Press A Key!")) << door.Describe();
  EXPECT_TRUE(door.sysop().Contains(kBanner));
  // The status line is the sysop's alone. A frame can arrive in more than one read.
  ASSERT_TRUE(door.WaitSysop("Time Left:", 3000)) << door.Describe();
  std::string status = StatusRow(door);
  EXPECT_NE(status.find(" Node #1"), std::string::npos) << status;
  EXPECT_NE(status.find("John Q Public"), std::string::npos) << status;
  EXPECT_NE(status.find("ALT-C to Chat"), std::string::npos) << status;
  EXPECT_NE(status.find("Time Left:"), std::string::npos) << status;
  EXPECT_FALSE(door.caller().Contains("ALT-C to Chat"));

  door.SendCaller("x");
  ASSERT_TRUE(door.WaitCaller("Press A Key For Example Board")) << door.Describe();
  EXPECT_TRUE(door.caller().Contains("Your A Registered User!!!!!!!!!!!!!"));
  EXPECT_TRUE(door.caller().Contains("THANKS!!!! WE LOVE YOU!!!!!"));
  EXPECT_FALSE(door.caller().Contains(kBanner)) << "the thanks start on a cleared screen";
  ASSERT_TRUE(door.WaitSysop("Press A Key For Example Board")) << door.Describe();
  EXPECT_TRUE(door.sysop().Contains("THANKS!!!! WE LOVE YOU!!!!!"));

  door.Mark();
  door.SendCaller("\r");
  ExitStatus st = door.WaitExit(3000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_EQ(st.code, 0);
  EXPECT_LT(st.seconds, 1.0);
  // The exit handler resets the caller's colours after the last text.
  EXPECT_TRUE(door.callerBytes().ends_with("\x1b[0m")) << door.callerBytes().substr(
      door.callerBytes().size() - std::min<size_t>(40, door.callerBytes().size()));
}

// The appeal: each line shows before its pause, the stars trickle out, and the whole
// takes its 18 seconds.
TEST(DoorFlow, NonDonorSeesTheScreenFileAndTheTimedAppeal) {
  Scratch dir;
  WriteBoard(dir, 20, "john public", 20);
  Door door(dir);
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  door.SendCaller(" ");
  door.Mark();

  const char* lines[] = {"JOHN, Your an unregistered member!", "It Costs Alot To Run A BBS!",
                         "Please Help In The Costs By Donating!",
                         "Pauseing To Reflect On Registering To Example Board"};
  double at[4] = {};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(door.WaitCaller(lines[i], 6000)) << lines[i] << door.Describe();
    at[i] = door.SecondsSinceMark();
  }
  // UNREG.ANS came first, its CP437 box as the caller's terminal draws it.
  EXPECT_TRUE(door.caller().Contains("╔══════════╗")) << door.Describe();
  EXPECT_TRUE(door.caller().Contains("║ UNREG.ANS ║"));
  EXPECT_TRUE(door.sysop().Contains("╔══════════╗")) << door.Describe();
  EXPECT_TRUE(door.sysop().Contains("JOHN, Your an unregistered member!"));
  for (int i = 1; i < 4; ++i) EXPECT_GE(at[i] - at[i - 1], 1.9) << lines[i];
  EXPECT_LT(at[0], 1.0) << "the first line waits for nothing";

  // Six seconds into the stars about forty have gone out, one at a time.
  door.Pump(6000);
  // Neither the banner nor the screen file has a star; the rainbow colours have none.
  size_t stars = CountOf(door.callerBytes(), "*");
  EXPECT_GT(stars, 25u);
  EXPECT_LT(stars, 60u);

  ASSERT_TRUE(door.WaitCaller("Please Register...Press A Key To Goto BBS", 12000))
      << door.Describe();
  double total = door.SecondsSinceMark();
  stars = CountOf(door.callerBytes(), "*");
  EXPECT_EQ(stars, 80u);
  EXPECT_GE(total, 18.0);
  EXPECT_LT(total, 21.0);
  std::printf("appeal: lines at %.2f %.2f %.2f %.2f s, register prompt after %.2f s\n", at[0],
              at[1], at[2], at[3], total);
  ASSERT_TRUE(door.WaitSysop("Please Register...Press A Key To Goto BBS")) << door.Describe();

  door.Mark();
  door.SendCaller("k");
  ExitStatus st = door.WaitExit(3000);
  ASSERT_TRUE(st.exited);
  EXPECT_EQ(st.code, 0);
  EXPECT_LT(st.seconds, 1.0);
}

struct LinkCase {
  const char* name;
  Link link;
  const char* ports;
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class OverEachLink : public testing::TestWithParam<LinkCase> {};

// A donor's whole run over each kind of endpoint the port setting offers; CP437 bytes
// and colours arrive whole.
TEST_P(OverEachLink, DonorRunEndsCleanly) {
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 21);
  DoorOptions o;
  o.link = GetParam().link;
  o.ports = GetParam().ports;
  Door door(dir, o);
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  EXPECT_TRUE(door.caller().Contains(kBanner));
  door.SendCaller("x");
  ASSERT_TRUE(door.WaitCaller("Press A Key For Example Board")) << door.Describe();
  door.SendCaller("x");
  ExitStatus st = door.WaitExit(3000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_EQ(st.code, 0);
  EXPECT_TRUE(door.callerBytes().ends_with("\x1b[0m")) << "the colour reset is the last thing sent";
}

INSTANTIATE_TEST_SUITE_P(Links, OverEachLink,
                         testing::Values(LinkCase{"Socket", Link::kSocket, ""},
                                         LinkCase{"StdioNamed", Link::kSocket, "COM1=stdio"},
                                         LinkCase{"Pty", Link::kPty, ""},
                                         LinkCase{"InheritedFd", Link::kInheritedFd, "*=fd:{fd}"},
                                         LinkCase{"Tcp", Link::kTcp, "*=tcp:127.0.0.1:{port}"}),
                         [](const testing::TestParamInfo<LinkCase>& i) {
                           return std::string(i.param.name);
                         });

// A port without a driver: the door says so on the sysop's screen and ends with 0.
TEST(DoorFlow, PortWithoutDriverIsAMissingFossil) {
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 21);
  DoorOptions o;
  o.ports = "*=none";
  Door door(dir, o);
  ExitStatus st = door.WaitExit(5000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_EQ(st.code, 0);
  int row, col;
  ASSERT_TRUE(door.sysop().Find("You need a FOSSIL DRIVER to run this DOOR!", row, col))
      << door.Describe();
  EXPECT_TRUE(door.sysop().LightRedAt(row, col)) << door.Describe();
  EXPECT_EQ(door.callerBytes().find("FOSSIL"), std::string::npos);
}

// A telnet caller: the door's option offers go out first, the client's negotiation is
// never taken for a key, and a key after it is.
TEST(DoorFlow, TelnetNegotiationIsNotAKey) {
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 21);
  DoorOptions o;
  o.link = Link::kTcp;
  o.ports = "*=tcp:127.0.0.1:{port},telnet";
  Door door(dir, o);
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  EXPECT_NE(door.callerBytes().find("\xff\xfb\x01"), std::string::npos) << "IAC WILL ECHO";
  // IAC DO ECHO, IAC DO SGA, IAC WILL NAWS with a sub-negotiation, CR NUL.
  door.SendCaller(
      std::string("\xff\xfd\x01\xff\xfd\x03\xff\xfb\x1f"
                  "\xff\xfa\x1f\x00\x50\x00\x19\xff\xf0",
                  18));
  door.Pump(500);
  EXPECT_FALSE(door.caller().Contains("Registered")) << door.Describe();
  door.SendCaller(std::string("\r\0", 2));
  ASSERT_TRUE(door.WaitCaller("Press A Key For Example Board")) << door.Describe();
  door.SendCaller("x");
  ExitStatus st = door.WaitExit(3000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_EQ(st.code, 0);
}

struct LoginCase {
  const char* name;
  const char* typed;
  const char* shownName;  // on the status line
};
void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

class LocalLogin : public testing::TestWithParam<LoginCase> {};

// The sysop types `donorcheck /L` in a shell: one terminal is console and keyboard.
TEST_P(LocalLogin, NameTypedOnTheTerminal) {
  Scratch dir;
  dir.Write("KELVANE.CFG", ConfigFile("Example Board", "Alex Example", "DOOR.SYS", "0"));
  dir.Write("LEVEL.CFG", "254\r\n");  // a local log-in has level 255: a donor
  DoorOptions o;
  o.link = Link::kNone;
  o.args = {"/L"};
  Door door(dir, o);
  ASSERT_TRUE(door.WaitSysop("Running door locally....")) << door.Describe();
  ASSERT_TRUE(door.WaitSysop("Enter your name [hit enter for Alex Example]")) << door.Describe();
  ASSERT_TRUE(door.WaitSysop(">")) << door.Describe();
  door.SendLocal(GetParam().typed);
  door.SendLocal("\r");
  ASSERT_TRUE(door.WaitSysop("Press A Key!")) << door.Describe();
  // Row 25 comes last in the frame, and may reach the terminal in a later read.
  for (int i = 0; i < 100 && StatusRow(door).find("Time Left:") == std::string::npos; ++i)
    door.Pump(10);
  EXPECT_NE(StatusRow(door).find(GetParam().shownName), std::string::npos) << door.Describe();
  EXPECT_NE(StatusRow(door).find("Time Left:"), std::string::npos);
  door.SendLocal("x");
  ASSERT_TRUE(door.WaitSysop("Your A Registered User!!!!!!!!!!!!!")) << door.Describe();
  door.SendLocal("x");
  ExitStatus st = door.WaitExit(3000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_EQ(st.code, 0);
}

INSTANTIATE_TEST_SUITE_P(Names, LocalLogin,
                         testing::Values(LoginCase{"Typed", "John Smith", "John Smith"},
                                         LoginCase{"EnterAlone", "", "Alex Example"}),
                         [](const testing::TestParamInfo<LoginCase>& i) {
                           return std::string(i.param.name);
                         });

// A caller with no time left is put out at the end of start-up, and only the sysop is told.
TEST(DoorFlow, CallerWithoutTimeIsPutOut) {
  for (int minutes : {0, -5}) {
    SCOPED_TRACE(minutes);
    Scratch dir;
    WriteBoard(dir, 20, "John Public", 21, minutes);
    Door door(dir);
    ExitStatus st = door.WaitExit(5000);
    ASSERT_TRUE(st.exited) << door.Describe();
    EXPECT_EQ(st.code, 0);
    EXPECT_TRUE(door.sysop().Contains("Your ran outta time!")) << door.Describe();
    EXPECT_FALSE(door.caller().Contains("Your ran outta time!"));
    EXPECT_EQ(door.callerBytes().find("outta"), std::string::npos);
    EXPECT_FALSE(door.caller().Contains("Press A Key!")) << "put out before the banner";
  }
}

TEST(DoorFlow, CtrlCOnTheLocalKeyboardEndsWith255) {
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 21);
  Door door(dir);
  ASSERT_TRUE(door.WaitSysop("Press A Key!")) << door.Describe();
  door.Mark();
  door.SendLocal("\x03");
  ExitStatus st = door.WaitExit(3000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_EQ(st.code, 255);
  EXPECT_LT(st.seconds, 1.0);
  EXPECT_TRUE(door.sysop().Contains("^C")) << door.Describe();
  EXPECT_FALSE(door.caller().Contains("^C"));
  // The exit handler still resets the caller's colours.
  size_t banner = door.callerBytes().rfind("!");
  EXPECT_NE(door.callerBytes().find("\x1b[0m", banner), std::string::npos);
}

struct LevelCase {
  const char* name;
  const char* content;  // nullptr: no level file
  int code;
  const char* report;
};
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class LevelFileError : public testing::TestWithParam<LevelCase> {};

// A missing or unusable level file ends the run after the banner's key, with the runtime
// error on the sysop's screen and never on the caller's link.
TEST_P(LevelFileError, EndsWithTheRuntimeError) {
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 21);
  if (GetParam().content)
    dir.Write("LEVEL.CFG", GetParam().content);
  else
    std::remove(dir.At("LEVEL.CFG").c_str());
  Door door(dir);
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  door.Pump(300);
  ASSERT_TRUE(door.Running()) << "the level file is read only after the banner's key";
  door.SendCaller("x");
  ExitStatus st = door.WaitExit(3000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_EQ(st.code, GetParam().code);
  EXPECT_TRUE(door.sysop().Contains(GetParam().report)) << door.Describe();
  EXPECT_EQ(door.callerBytes().find("Runtime error"), std::string::npos);
  EXPECT_FALSE(door.caller().Contains("Registered"));
  EXPECT_FALSE(door.caller().Contains("unregistered"));
}

INSTANTIATE_TEST_SUITE_P(
    Files, LevelFileError,
    testing::Values(LevelCase{"Missing", nullptr, 2, "Runtime error 002 at "},
                    LevelCase{"Word", "ten\r\n", 106, "Runtime error 106 at "},
                    LevelCase{"DigitsThenLetter", "10a\r\n", 106, "Runtime error 106 at "}),
    [](const testing::TestParamInfo<LevelCase>& i) { return std::string(i.param.name); });

struct StartCase {
  const char* name;
  const char* config;  // nullptr: no configuration file
  bool dropFile;       // write DOOR.SYS
  std::vector<std::string> args;
  int code;
  std::vector<const char*> messages;  // on the sysop's screen, the first in light red
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartFailure : public testing::TestWithParam<StartCase> {};

TEST_P(StartFailure, EndsWithItsMessageOnTheSysopsScreenOnly) {
  const StartCase& c = GetParam();
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 21);
  if (c.config)
    dir.Write("KELVANE.CFG", c.config);
  else
    std::remove(dir.At("KELVANE.CFG").c_str());
  if (!c.dropFile) std::remove(dir.At("DOOR.SYS").c_str());
  DoorOptions o;
  o.args = c.args;
  Door door(dir, o);
  ExitStatus st = door.WaitExit(6000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_EQ(st.code, c.code);
  for (const char* m : c.messages) {
    int row, col;
    ASSERT_TRUE(door.sysop().Find(m, row, col)) << m << door.Describe();
    EXPECT_TRUE(door.sysop().LightRedAt(row, col)) << "light red: " << m << door.Describe();
    EXPECT_FALSE(door.caller().Contains(m));
    EXPECT_EQ(door.callerBytes().find(std::string(m).substr(0, 10)), std::string::npos) << m;
  }
  EXPECT_FALSE(door.caller().Contains("Press A Key!"));
  EXPECT_FALSE(door.sysop().Contains("Press A Key!"));
  if (std::string_view(c.messages[0]).starts_with("The Drop")) {
    EXPECT_FALSE(door.sysop().Contains("BPS Rate")) << "only the type is reported";
  }
  // The message stays readable a moment before the door ends (the alarm's pause or the
  // two-second delay).
  EXPECT_GE(st.seconds, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailure,
    testing::Values(StartCase{"ConfigMissing",
                              nullptr,
                              true,
                              {},
                              0,
                              {"HEY! Can't Load \"KELVANE.CFG\", which is the Config File!"}},
                    StartCase{"BadType",
                              "Board\r\nAlex Example\r\nDOOR.SYS \r\n0\r\n",
                              true,
                              {},
                              1,
                              {"The Drop file type you specified, \"DOOR.SYS \", is not valid!",
                               "Valid types are: LOCAL, DOOR.SYS, DORINFO.DEF and DOOR32.SYS."}},
                    StartCase{
                        "BadRate",
                        "Board\r\nAlex Example\r\nDOOR.SYS\r\n1200\r\n",
                        true,
                        {},
                        1,
                        {"BPS Rate in config file, \"KELVANE.CFG\", is not valid!",
                         "Valid rates are: 2400, 4800, 9600, 19200, 38400, 57600, and 115200."}},
                    StartCase{"TypeBeforeRate",
                              "Board\r\nAlex Example\r\nFOO\r\n1200\r\n",
                              true,
                              {},
                              1,
                              {"The Drop file type you specified, \"FOO\", is not valid!"}},
                    StartCase{"DoorSysMissing",
                              "Board\r\nAlex Example\r\nDOOR.SYS\r\n0\r\n",
                              false,
                              {},
                              0,
                              {"HEY! DOOR.SYS Can't be opened for input!"}},
                    StartCase{"DropDirMissing",
                              "Board\r\nAlex Example\r\nDOOR.SYS\r\n0\r\n",
                              true,
                              {"/Dnowhere"},
                              0,
                              {"HEY! DOOR.SYS Can't be opened for input!"}},
                    StartCase{"DorinfoMissing",
                              "Board\r\nAlex Example\r\ndorinfo.def\r\n0\r\n",
                              true,
                              {"/N3"},
                              0,
                              {"HEY! DORINFO3.DEF Can't be opened for input!"}}),
    [](const testing::TestParamInfo<StartCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace e2e
