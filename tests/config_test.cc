/*
 * Checks how the configuration file and the command-line switches end up in Session, and what the
 * user sees when the file is missing or wrong. Loads that should succeed go through Load, which
 * attaches a simulated machine and calls LoadDoorConfig directly. Loads that should end the
 * program go through sim::Run, which hands back the exit code, so that screen, sysop log, sounds
 * and simulated clock can be inspected afterwards. ParseCommandLine is also tested alone, on a
 * Session filled in by hand. The file is read by line position: board name, sysop name, drop file
 * type, rate.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "door/config.h"
#include "door/session.h"
#include "platform/pc/console.h"
#include "tests/scratch_dir.h"
#include "tests/sim/sim.h"

namespace {

namespace fs = std::filesystem;

// Each test runs in a fresh scratch directory of its own.
class ConfigTest : public ScratchDirTest {
 protected:
  // Runs the configuration load on its own; the record is fresh apart from the name.
  void Load(sim::Machine& m) {
    sim::Attach(m);
    Session.configFileName = "KELVANE.CFG";
    LoadDoorConfig();
  }

};

// The program body passed to sim::Run. Unlike Load it attaches no machine itself, as Run is given
// one. The name set here is also the one quoted in the expected error messages.
void LoadProgram() {
  Session.configFileName = "KELVANE.CFG";
  LoadDoorConfig();
}

TEST_F(ConfigTest, ValidFiles) {
  struct Case {
    const char* file;
    const char* bbs;
    const char* first;
    const char* last;
    uint8_t type;
    int32_t rate;
  } cases[] = {
      {"Night Owl\r\nJane Sysop\r\nDOOR.SYS\r\n0\r\n", "Night Owl", "Jane", "Sysop", 2, 0},
      {"B\r\nJane Q Sysop\r\nlocal\r\n2400\r\n", "B", "Jane", "Q Sysop", 1, 2400},
      {"B\r\nJane  Sysop\r\nDorInfo.Def\r\n4800\r\n", "B", "Jane", " Sysop", 3, 4800},
      {"B\r\nSysop\r\ndoor.sys\r\n9600\r\n", "B", "Sysop", "", 2, 9600},
      {"B\r\n Sysop\r\nDOOR.SYS\r\n19200\r\n", "B", "", "Sysop", 2, 19200},
      {"B\r\n\r\nDOOR.SYS\r\n38400\r\n", "B", "", "", 2, 38400},
      {"B\r\nJane Sysop\r\nDOOR32.SYS\r\n0\r\n", "B", "Jane", "Sysop", 4, 0},
      {"B\r\nJane Sysop\r\ndoor32.sys\r\n0\r\n", "B", "Jane", "Sysop", 4, 0},
      {"B\r\nJane Sysop\r\nDOOR.SYS\r\n57600\r\nextra\r\nlines\r\n", "B", "Jane", "Sysop", 2, 57600},
      // LF line ends and no line end after the last line, as a Linux editor leaves them.
      {"  Spaced Board  \nJane Sysop\nLOCAL\n115200", "  Spaced Board  ", "Jane", "Sysop", 1, 115200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Write("KELVANE.CFG", c.file);
    sim::Machine m;
    Load(m);
    EXPECT_EQ(Session.bbsName.Str(), c.bbs);
    EXPECT_EQ(Session.sysopFirstName.Str(), c.first);
    EXPECT_EQ(Session.sysopLastName.Str(), c.last);
    EXPECT_EQ(Session.dropFileType, c.type);
    EXPECT_EQ(Session.lockedRate, c.rate);
    // The rate from the file goes to lockedRate alone; connectRate stays 0 even for a file that
    // says 2400.
    EXPECT_EQ(Session.connectRate, 0);
    EXPECT_TRUE(m.sent.empty());
    // ScreenText cuts trailing blanks, so 25 empty rows shrink to the 24 line breaks between them.
    EXPECT_EQ(sim::ScreenText(), std::string(24, '\n'));  // nothing shown
  }
}

// On a file system that tells case apart, opening "KELVANE.CFG" as spelt would miss this file, so
// the load has to search without regard to case.
TEST_F(ConfigTest, ConfigNameFoundInAnyCase) {
  Write("kelvane.cfg", "B\r\nJane Sysop\r\nDOOR.SYS\r\n0\r\n");
  sim::Machine m;
  Load(m);
  EXPECT_EQ(Session.bbsName.Str(), "B");
}

struct InvalidCase {
  const char* file;
  int screenRow;  // where the first message line lands
  const char* line1;
  const char* line2;
};

TEST_F(ConfigTest, InvalidLinesEndWithCodeOne) {
  const char* typeHelp = "Valid types are: LOCAL, DOOR.SYS, DORINFO.DEF and DOOR32.SYS.";
  const char* rateHelp = "Valid rates are: 2400, 4800, 9600, 19200, 38400, 57600, and 115200.";
  const char* badRate = "BPS Rate in config file, \"KELVANE.CFG\", is not valid!";
  const InvalidCase cases[] = {
      {"B\r\nS\r\nDOOR.SYS \r\n0\r\n", 1,
       "The Drop file type you specified, \"DOOR.SYS \", is not valid!", typeHelp},
      {"B\r\nS\r\nDOOR32.SYS \r\n0\r\n", 1,
       "The Drop file type you specified, \"DOOR32.SYS \", is not valid!", typeHelp},
      {"B\r\nS\r\nDOOR32\r\n0\r\n", 1,
       "The Drop file type you specified, \"DOOR32\", is not valid!", typeHelp},
      {"B\r\nS\r\nDoor.Sis\r\n0\r\n", 1,
       "The Drop file type you specified, \"Door.Sis\", is not valid!", typeHelp},
      {"B\r\nS\r\n LOCAL\r\n0\r\n", 1,
       "The Drop file type you specified, \" LOCAL\", is not valid!", typeHelp},
      // Two lines only: line 3 reads as empty.
      {"B\r\nS\r\n", 1, "The Drop file type you specified, \"\", is not valid!", typeHelp},
      // Both wrong: only the type is reported.
      {"B\r\nS\r\nDORINFO\r\n1200\r\n", 1,
       "The Drop file type you specified, \"DORINFO\", is not valid!", typeHelp},
      {"B\r\nS\r\nLOCAL\r\n 2400\r\n", 1, badRate, rateHelp},
      {"B\r\nS\r\nLOCAL\r\n2400 \r\n", 1, badRate, rateHelp},
      {"B\r\nS\r\nLOCAL\r\n1200\r\n", 1, badRate, rateHelp},
      {"B\r\nS\r\nLOCAL\r\n$960\r\n", 1, badRate, rateHelp},
      {"B\r\nS\r\nLOCAL\r\n00\r\n", 1, badRate, rateHelp},
      {"B\r\nS\r\nLOCAL\r\n", 1, badRate, rateHelp},
  };
  for (const InvalidCase& c : cases) {
    SCOPED_TRACE(c.file);
    Write("KELVANE.CFG", c.file);
    sim::Machine m;
    sim::Result r = sim::Run(m, LoadProgram);
    EXPECT_FALSE(r.stalled);
    EXPECT_EQ(r.exitCode, 1);
    std::string row1 = sim::ScreenRow(1), row2 = sim::ScreenRow(2);
    // ScreenRow returns all 80 columns, so only the start of the row is compared; the log entries
    // below are compared in full.
    EXPECT_EQ(row1.substr(0, std::strlen(c.line1)), c.line1);
    EXPECT_EQ(row2.substr(0, std::strlen(c.line2)), c.line2);
    EXPECT_EQ(sim::ScreenRow(3), std::string(80, ' '));
    EXPECT_EQ(sim::AttrAt(1, 1), 12);
    EXPECT_EQ(sim::AttrAt(1, 2), 12);
    EXPECT_EQ(m.beeps, 1);
    EXPECT_TRUE(m.tones.empty());  // the console bell, not the alarm
    // Simulated time, not real time: the pause that leaves the message readable is part of the
    // expected behaviour. The missing-file case ends at 1400 instead.
    EXPECT_EQ(m.nowMs, 2000u);
    EXPECT_TRUE(m.sent.empty());
    EXPECT_TRUE(m.fossil.empty());
    ASSERT_EQ(m.sysopLog.size(), 2u);
    EXPECT_EQ(m.sysopLog[0], c.line1);
    EXPECT_EQ(m.sysopLog[1], c.line2);
  }
}

// A directory with the right name counts as a missing file. This failure differs from an invalid
// line in several ways a caller could notice: exit code 0 instead of 1, the message on row 2
// instead of row 1, and one log entry instead of two.
TEST_F(ConfigTest, MissingFileIsFatalWithExitZero) {
  for (bool asDirectory : {false, true}) {
    SCOPED_TRACE(asDirectory);
    fs::remove_all("KELVANE.CFG");
    if (asDirectory) fs::create_directory("KELVANE.CFG");
    sim::Machine m;
    sim::Result r = sim::Run(m, LoadProgram);
    EXPECT_EQ(r.exitCode, 0);
    const std::string message = "HEY! Can't Load \"KELVANE.CFG\", which is the Config File!";
    EXPECT_EQ(sim::ScreenRow(1), std::string(80, ' '));
    EXPECT_EQ(sim::ScreenRow(2).substr(0, message.size()), message);
    EXPECT_EQ(sim::AttrAt(1, 2), 12);
    // Five tones and no console bell, the reverse of what an invalid line produces.
    EXPECT_EQ(m.tones.size(), 5u);
    EXPECT_EQ(m.nowMs, 1400u);
    EXPECT_EQ(m.beeps, 0);
    EXPECT_TRUE(m.sent.empty());
    ASSERT_EQ(m.sysopLog.size(), 1u);
    EXPECT_EQ(m.sysopLog[0], message);
  }
}

// The switches, on a record as DoorOpen leaves it before the configuration is read.
TEST(CommandLineTest, Switches) {
  // The node is kept in one byte, so /N300 gives 300 - 256 = 44 and /N-1 gives 255. A "$" marks
  // hexadecimal, and text that is no number gives 0. Paths are upper-cased and get a closing
  // backslash unless they have one, even when written with forward slashes. When a switch is
  // repeated, the last one wins.
  struct Case {
    const char* args;
    const char* path;
    uint8_t type;
    uint8_t node;
  } cases[] = {
      {"", "", 2, 1},
      {"/d", "\\", 2, 1},
      {"/dc:\\bbs", "C:\\BBS\\", 2, 1},
      {"/dC:\\BBS\\", "C:\\BBS\\", 2, 1},
      {"/D C:\\BBS", "\\", 2, 1},  // a separate word is not the directory
      {"/D/srv/bbs/node1", "/SRV/BBS/NODE1\\", 2, 1},
      {"/Dc:\\one /Dd:\\two", "D:\\TWO\\", 2, 1},
      {"/L", "", 1, 1},
      {"/l", "", 1, 1},
      {"/LOCAL", "", 1, 1},
      {"/N3", "", 2, 3},
      {"/n7", "", 2, 7},
      {"/N300", "", 2, 44},
      {"/N-1", "", 2, 255},
      {"/N$10", "", 2, 16},
      {"/NX", "", 2, 0},
      {"/N", "", 2, 0},
      {"/N3 /N5", "", 2, 5},
      {"/N3\t/N4", "", 2, 4},  // any code of 32 or below separates
      {"/B38400 /N2", "", 2, 2},
      {"/ -N3 N4 word /X9 /Q", "", 2, 1},  // not switches, or letters without meaning
      {"/N2 /L /Dx", "X\\", 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    sim::Machine m;
    m.args = c.args;
    sim::Attach(m);
    // These values show what parsing leaves alone. With no switches, node 1 and type 2 survive,
    // but the left-over path must come back empty.
    Session.nodeNumber = 1;
    Session.dropFileType = 2;
    Session.dropFilePath = "LEFT\\OVER\\";
    ParseCommandLine();
    EXPECT_EQ(Session.dropFilePath.Str(), c.path);
    EXPECT_EQ(Session.dropFileType, c.type);
    EXPECT_EQ(Session.nodeNumber, c.node);
    EXPECT_EQ(Session.connectRate, 0);  // /B leaves no trace
  }
}

// The file asks for type 3 and /L turns it into 1, so the switches must be applied after the
// file's lines. Load does not call ParseCommandLine, so this also shows that loading the
// configuration includes the switches.
TEST_F(ConfigTest, SwitchesWinOverTheFile) {
  Write("KELVANE.CFG", "B\r\nJane Sysop\r\nDORINFO.DEF\r\n0\r\n");
  sim::Machine m;
  m.args = "/L /N4 /Dnode4";
  Load(m);
  EXPECT_EQ(Session.dropFileType, 1);
  EXPECT_EQ(Session.nodeNumber, 4);
  EXPECT_EQ(Session.dropFilePath.Str(), "NODE4\\");
}

TEST_F(ConfigTest, LocalSwitchStillNeedsAValidLineThree) {
  Write("KELVANE.CFG", "B\r\nJane Sysop\r\nNONE\r\n0\r\n");
  sim::Machine m;
  m.args = "/L";
  EXPECT_EQ(sim::Run(m, LoadProgram).exitCode, 1);
}

}  // namespace
