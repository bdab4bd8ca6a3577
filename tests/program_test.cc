// Whole runs of the door program on the simulated PC.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include "donorcheck/program.h"
#include "door/session.h"
#include "tests/scratch_dir.h"
#include "tests/sim/sim.h"

namespace {

// Colour sequences can fall inside a phrase, so they are cut out before the text is searched. Only
// ESC, a bracket, parameters and one closing letter match; line ends stay, and the check for blank
// lines before the prompt needs them.
std::string StripAnsi(const std::string& s) {
  return std::regex_replace(s, std::regex("\x1b\\[[0-9;?]*[A-Za-z]"), "");
}

std::string DoorSys(int level, int minutes) {
  std::string lines[20] = {"COM1:",
                           "",
                           "",
                           "",
                           "38400",
                           "",
                           "",
                           "",
                           "",
                           "JOHN Q PUBLIC",
                           "",
                           "",
                           "",
                           "",
                           std::to_string(level),
                           "",
                           "",
                           "",
                           std::to_string(minutes),
                           "GR"};
  std::string all;
  for (auto& l : lines) all += l + "\r\n";
  return all;
}

class ProgramTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    // The base class goes first because it makes and enters the scratch directory; the relative
    // names written below would otherwise land elsewhere.
    ScratchDirTest::SetUp();
    // The first line is the board name that the prompts repeat. The third names the drop file,
    // which the tests with a remote caller write themselves.
    Write("KELVANE.CFG", "Test Board\r\nAlex Example\r\nDOOR.SYS\r\n0\r\n");
    Write("UNREG.ANS",
          "\x1b[1;31mPLEASE DONATE\x1b[0m\r\n\x1a"
          "SAUCE00 hidden");
  }
};

// A caller is a donor only when their level is above the file's number, read as signed 16 bits. So
// 40000 becomes 40000 - 65536 = -25536, which level 0 exceeds, while 65556 becomes 20, which level
// 20 does not.
TEST_F(ProgramTest, DonorDecisionByLevelFile) {
  struct Case {
    const char* levelFile;  // nullptr: no level file at all
    int callerLevel;
    int exitCode;
    // kNeither covers both the empty file, which ends normally with no decision, and the runs that
    // stop with a runtime error.
    enum { kNeither, kDonor, kNonDonor } shown;
  } cases[] = {
      {"20\r\n", 20, 0, Case::kNonDonor},
      {"20\r\n", 21, 0, Case::kDonor},
      {"0\r\n", 0, 0, Case::kNonDonor},
      {"-1\r\n", 0, 0, Case::kDonor},
      {"40000\r\n", 0, 0, Case::kDonor},      // 32768..65535 read as negative
      {"65556\r\n", 20, 0, Case::kNonDonor},  // low 16 bits: 20
      {"$14\r\n", 20, 0, Case::kNonDonor},
      {"\r\n30\r\n", 30, 0, Case::kNonDonor},
      {"30 apples\r\n", 31, 0, Case::kDonor},
      {"\r\n", 0, 0, Case::kNonDonor},  // no number: level 0, no error
      {"", 5, 0, Case::kNeither},       // empty: no decision
      {"\x1a"
       "20",
       5, 0, Case::kNeither},
      {nullptr, 5, 2, Case::kNeither},
      {"ten\r\n", 5, 106, Case::kNeither},
      {"10a\r\n", 5, 106, Case::kNeither},
  };
  for (const Case& c : cases) {
    // All cases share one scratch directory, so without this the nullptr case would find the file
    // of the case before it.
    unlink("LEVEL.CFG");
    if (c.levelFile) Write("LEVEL.CFG", c.levelFile);
    Write("DOOR.SYS", DoorSys(c.callerLevel, 60));
    sim::Machine m;
    m.CallerSends(0, "xy");
    sim::Result r = sim::Run(m, DonorCheckMain);
    std::string text = StripAnsi(m.sent);
    SCOPED_TRACE(testing::PrintToString(c.levelFile ? c.levelFile : "(none)") + " level " +
                 std::to_string(c.callerLevel));
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_NE(text.find("Press A Key!"), std::string::npos);
    // Comparing truth values tests both directions: the banner must appear for its own outcome and
    // be absent for the other two.
    EXPECT_EQ(text.find("THANKS!!!! WE LOVE YOU!!!!!") != std::string::npos,
              c.shown == Case::kDonor);
    EXPECT_EQ(text.find("JOHN, Your an unregistered member!") != std::string::npos,
              c.shown == Case::kNonDonor);
    // The runtime error report is the sysop's: on the console, never on the link.
    EXPECT_EQ(text.find("Runtime error"), std::string::npos);
    if (c.exitCode != 0) {
      // The report pads the code to three digits: exit code 2 is looked for as 002, and 106 as 1,
      // 0 and 6.
      EXPECT_NE(sim::ScreenText().find("Runtime error " + std::to_string(c.exitCode / 100) +
                                       std::to_string(c.exitCode / 10 % 10) +
                                       std::to_string(c.exitCode % 10) + " at "),
                std::string::npos);
    }
    // The exit handler resets the caller's colours and releases the port every time.
    EXPECT_EQ(m.sent.substr(m.sent.size() - 4), "\x1b[0m");
    // The last two FOSSIL calls must be 08, which waits for the output to drain, and then 05,
    // which gives up the driver; the other order could lose the colour reset.
    EXPECT_EQ(m.FossilFunctions().substr(m.FossilFunctions().size() - 5), "08 05");
  }
}

TEST_F(ProgramTest, NonDonorSeesScreenAppealAndPrompt) {
  Write("LEVEL.CFG", "100\r\n");
  Write("DOOR.SYS", DoorSys(10, 60));
  sim::Machine m;
  m.CallerSends(0, "x");
  // The second key comes at 30 s, after the 3 * 2 + 80 * 0.15 = 18 s of pauses.
  m.CallerSends(30000, "y");
  sim::Result r = sim::Run(m, DonorCheckMain);
  EXPECT_EQ(r.exitCode, 0);
  std::string text = StripAnsi(m.sent);
  size_t screen = text.find("PLEASE DONATE");
  size_t appeal = text.find("JOHN, Your an unregistered member!");
  size_t reflect = text.find("Pauseing To Reflect On Registering To Test Board");
  size_t stars = text.find(std::string(80, '*'));
  size_t prompt = text.find("Please Register...Press A Key To Goto BBS");
  // These must be assertions that stop the test: npos is the largest size_t, so a missing text
  // would pass as the right-hand side of the order checks below.
  ASSERT_NE(screen, std::string::npos);
  EXPECT_EQ(text.find("SAUCE00"), std::string::npos);  // Ctrl-Z ends the screen file
  ASSERT_NE(appeal, std::string::npos);
  ASSERT_NE(reflect, std::string::npos);
  ASSERT_NE(stars, std::string::npos);
  ASSERT_NE(prompt, std::string::npos);
  EXPECT_LT(screen, appeal);
  EXPECT_LT(appeal, reflect);
  EXPECT_LT(reflect, stars);
  EXPECT_LT(stars, prompt);
  EXPECT_NE(text.find("\r\n\r\n\r\nPlease Register"), std::string::npos);
  // Three pauses of 2 s and 80 of 150 ms: at least 18 s before the last key is read.
  EXPECT_GE(m.nowMs, 18000u);
}

TEST_F(ProgramTest, DonorThanksNamesTheBoard) {
  Write("LEVEL.CFG", "5\r\n");
  Write("DOOR.SYS", DoorSys(10, 60));
  sim::Machine m;
  m.CallerSends(0, "xy");
  sim::Result r = sim::Run(m, DonorCheckMain);
  EXPECT_EQ(r.exitCode, 0);
  std::string text = StripAnsi(m.sent);
  EXPECT_NE(text.find("Your A Registered User!!!!!!!!!!!!!"), std::string::npos);
  EXPECT_NE(text.find("Press A Key For Test Board"), std::string::npos);
  EXPECT_EQ(text.find("PLEASE DONATE"), std::string::npos);
  EXPECT_EQ(m.nowMs < 18000u, true);  // no appeal pauses for a donor
}

// Runs with /L and no drop file. The local user counts as level 255, which is not above 255 but is
// above 254, so the two files give opposite outcomes.
TEST_F(ProgramTest, LocalLogInAtLevel255) {
  for (auto [level, donor] : {std::pair{"255", false}, {"254", true}}) {
    Write("LEVEL.CFG", std::string(level) + "\r\n");
    sim::Machine m;
    m.args = "/L";
    m.LocalKeys(0, "\rab");
    sim::Result r = sim::Run(m, DonorCheckMain);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(m.sent.empty());
    EXPECT_TRUE(m.fossil.empty());
    // With nothing sent, the text has to come from the console, whose cells keep colours apart
    // from characters, so StripAnsi is not needed.
    std::string screen = sim::ScreenText();
    EXPECT_EQ(screen.find("THANKS!!!! WE LOVE YOU!!!!!") != std::string::npos, donor) << level;
  }
}

}  // namespace
