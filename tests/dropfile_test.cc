/*
 * Pins down how the three drop file readers, ReadDoorSys, ReadDorinfo and ReadDoor32Sys, turn a
 * board's text file into fields of the global Session. A table-driven test writes or copies a file
 * for each case, attaches a new sim::Machine, runs one reader and compares Session with the row.
 * Generated files change one line of a valid template, so a failing row points to one parsing
 * rule, while fixtures exercise whole files. The machine has to be attached before a reader runs,
 * and tests that vary file names empty the directory between cases. Missing files are tested under
 * sim::Run, because there the reader ends the program instead of returning.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "door/config.h"
#include "door/dropfile.h"
#include "door/session.h"
#include "tests/scratch_dir.h"
#include "tests/sim/sim.h"

namespace {

namespace fs = std::filesystem;

// SOURCE_DIR is a macro the build has to define; without it the file does not compile.
const fs::path kFixtures = fs::path(SOURCE_DIR) / "tests" / "fixtures" / "dropfiles";

class DropFileTest : public ScratchDirTest {
 protected:
  // The target name is separate from the fixture's name so that one fixture can be read under
  // several spellings, such as DOOR32.SYS and door32.sys. A relative target lands in the working
  // directory, where the readers look by default.
  static void CopyFixture(const std::string& fixture, const std::string& as) {
    fs::copy_file(kFixtures / fixture, as, fs::copy_options::overwrite_existing);
  }
  // A fresh record as the readers find it inside start-up: node 1, rate 0.
  static void Fresh(sim::Machine& m) {
    sim::Attach(m);
    // Node 1 also makes DORINFO1.DEF the name ReadDorinfo looks for. A test for another node, or
    // one that parses /N, must set it after this call, or the 1 overwrites it.
    Session.nodeNumber = 1;
  }
};

// A DOOR.SYS of 20 lines with one line replaced (1-based).
std::string DoorSys(int line, const std::string& text) {
  std::vector<std::string> lines = {"COM2:",
                                    "38400",
                                    "8",
                                    "1",
                                    "19200",
                                    "Y",
                                    "N",
                                    "Y",
                                    "Y",
                                    "Pat Caller",
                                    "Town",
                                    "555-555-0100",
                                    "555-555-0199",
                                    "PW",
                                    "50",
                                    "3",
                                    "12/20/26",
                                    "1800",
                                    "30",
                                    "GR"};
  // The line number must be 1 to 20, as operator[] checks no range. An empty text still leaves an
  // empty line in the file, so the lines after it keep their numbers.
  lines[static_cast<size_t>(line - 1)] = text;
  std::string s;
  for (const std::string& l : lines) s += l + "\r\n";
  return s;
}

// A DORINFOn.DEF of 13 lines with one line replaced (1-based).
std::string Dorinfo(int line, const std::string& text) {
  std::vector<std::string> lines = {"BOARD", "JANE", "SYSOP",  "COM2", "19200 BAUD,N,8,1",
                                    "0",     "Pat",  "Caller", "Town", "1",
                                    "50",    "30",   "-1"};
  lines[static_cast<size_t>(line - 1)] = text;
  std::string s;
  for (const std::string& l : lines) s += l + "\r\n";
  return s;
}

// A port that can't be read becomes 0, and port 0 alone means local mode. "COM 1:" gives 0 because
// the blank stands where the digit is expected, while "COM10" gives 10 and not 1.
TEST_F(DropFileTest, DoorSysPort) {
  struct Case {
    const char* line;
    int16_t port;
  } cases[] = {
      {"COM1:", 1},   {"COM2:", 2},  {"COM1", 1},    {"COM0:", 0},  {"COM0", 0},
      {"COM10:", 10}, {"COM10", 10}, {"COM16:", 16},  // two digits are read whole
      {"", 0},        {"COM", 0},    {"COMX:", 0},   {"COM 1:", 0}, {"LOCAL", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Write("DOOR.SYS", DoorSys(1, c.line));
    sim::Machine m;
    Fresh(m);
    ReadDoorSys();
    EXPECT_EQ(Session.comPort, c.port);
    EXPECT_EQ(Session.localMode, c.port == 0);
    EXPECT_EQ(Session.connectRate, 19200);  // the rate plays no part in local mode
  }
}

// The template's values are 19200, 50, 30 and 3, so in each row only the column fed by the
// replaced line may differ. Numbers wrap to the width of their field: 70000 - 65536 = 4464 for the
// level, and 65535 becomes -1 in the signed minutes. Text that is no number reads as 0. The
// terminal must match exactly: "GR" gives 3, "RIP" gives 5, and anything else here, even "gr" or
// "GR ", gives 1.
TEST_F(DropFileTest, DoorSysNumbersAndTerminal) {
  struct Case {
    int line;
    const char* text;
    uint16_t rate;
    uint16_t level;
    int16_t minutes;
    uint8_t graphics;
  } cases[] = {
      {5, "38400", 38400, 50, 30, 3},
      {5, "115200", 49664, 50, 30, 3},  // the low 16 bits
      {5, "38400 ", 0, 50, 30, 3},      // no trimming
      {5, "", 0, 50, 30, 3},
      {15, "255", 19200, 255, 30, 3},
      {15, "70000", 19200, 4464, 30, 3},
      {15, "ten", 19200, 0, 30, 3},
      {19, "-5", 19200, 50, -5, 3},
      {19, "1500", 19200, 50, 1500, 3},
      {19, "65535", 19200, 50, -1, 3},
      {20, "RIP", 19200, 50, 30, 5},
      {20, "gr", 19200, 50, 30, 1},
      {20, "GR ", 19200, 50, 30, 1},
      {20, "NG", 19200, 50, 30, 1},
      {20, "", 19200, 50, 30, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.line) + ": \"" + c.text + "\"");
    Write("DOOR.SYS", DoorSys(c.line, c.text));
    sim::Machine m;
    Fresh(m);
    ReadDoorSys();
    EXPECT_EQ(Session.connectRate, c.rate);
    EXPECT_EQ(Session.securityLevel, c.level);
    EXPECT_EQ(Session.minutesAllowed, c.minutes);
    EXPECT_EQ(Session.graphicsMode, c.graphics);
    // The template's COM2: keeps the session remote even in the rows where the rate reads as 0.
    EXPECT_FALSE(Session.localMode);
  }
}

// The name is split at its first blank. What follows loses its blanks and becomes the last name,
// so "JOHN Q PUBLIC" gives "JOHN" and "QPUBLIC". A leading blank therefore leaves the first name
// empty. Both parts are upper-cased, but the full name stays as the file has it.
TEST_F(DropFileTest, DoorSysNames) {
  struct Case {
    const char* line;
    const char* first;
    const char* last;
  } cases[] = {
      {"Pat Caller", "PAT", "CALLER"},
      {"JOHN Q PUBLIC", "JOHN", "QPUBLIC"},  // every blank is dropped
      {" John Smith", "", "JOHNSMITH"},
      {"Cher", "CHER", ""},
      {"Ann  Lee ", "ANN", "LEE"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Write("DOOR.SYS", DoorSys(10, c.line));
    sim::Machine m;
    Fresh(m);
    ReadDoorSys();
    EXPECT_EQ(Session.userFullName.Str(), c.line);
    EXPECT_EQ(Session.userFirstName.Str(), c.first);
    EXPECT_EQ(Session.userLastName.Str(), c.last);
  }
}

// Either a port of 0 or a rate of 0 makes the session local, and the other value is kept: "COM0"
// still reports 19200, and "LOCAL BAUD" still reports port 2. This differs from DOOR.SYS, where
// the rate has no say. BAUD is found in either case and what follows it is ignored; without it the
// whole line has to be a plain number.
TEST_F(DropFileTest, DorinfoPortAndRate) {
  struct Case {
    int line;
    const char* text;
    int16_t port;
    uint16_t rate;
    bool local;
  } cases[] = {
      {4, "COM2", 2, 19200, false},
      {4, "COM1:", 1, 19200, false},
      {4, "COM0", 0, 19200, true},
      {4, "COM10", 10, 19200, false},  // two digits are read whole
      {4, "COM", 0, 19200, true},      // too short to hold a port: local
      {4, "", 0, 19200, true},
      {4, "COMX", 0, 19200, true},
      {4, "XYZ3", 3, 19200, false},  // only the position counts
      {5, "19200 BAUD", 2, 19200, false},
      {5, "38400 BAUD,N,8,1", 2, 38400, false},
      {5, "2400 baud", 2, 2400, false},
      {5, " 2400 BAUD", 2, 2400, false},  // one leading blank goes
      {5, "115200 BAUD", 2, 49664, false},
      {5, "19200BAUD", 2, 1920, false},  // the character before BAUD is dropped
      {5, "LOCAL BAUD", 2, 0, true},
      {5, "LOCALBAUD", 2, 0, true},
      {5, "0 BAUD", 2, 0, true},
      // Boards of today write the rate alone.
      {5, "19200", 2, 19200, false},
      {5, " 57600 ", 2, 57600, false},
      {5, "115200", 2, 49664, false},
      {5, "0", 2, 0, true},
      {5, "LOCAL", 2, 0, true},
      {5, "19200,N,8,1", 2, 0, true},  // any other form without BAUD reads as 0
      {5, "$4B00", 2, 0, true},
      {5, "-9600", 2, 0, true},
      {5, "", 2, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.line) + ": \"" + c.text + "\"");
    Write("DORINFO1.DEF", Dorinfo(c.line, c.text));
    sim::Machine m;
    Fresh(m);
    ReadDorinfo();
    EXPECT_EQ(Session.comPort, c.port);
    EXPECT_EQ(Session.connectRate, c.rate);
    EXPECT_EQ(Session.localMode, c.local);
  }
}

// A DOOR32.SYS of 11 lines with one line replaced (1-based).
std::string Door32(int line, const std::string& text, const char* end = "\r\n") {
  std::vector<std::string> lines = {"2",     "5",  "38400", "Board 1.0", "7", "Pat Caller",
                                    "Patty", "50", "30",    "1",         "3"};
  lines[static_cast<size_t>(line - 1)] = text;
  std::string s;
  for (const std::string& l : lines) s += l + end;
  return s;
}

TEST_F(DropFileTest, Door32Fields) {
  struct Case {
    int line;
    const char* text;
    // Local mode follows from the link type alone: type 0, or text that reads as 0. A rate of 0,
    // as from "fast", leaves the session remote.
    bool local;
    // Values outside a byte become 255 instead of wrapping. Both 258 and -254 have 2 as their low
    // byte, so plain truncation would pass them off as link type 2.
    int linkType;
    // Blanks and tabs around the number are accepted, but signs, a $ prefix and other text give
    // -1. So does a number above 2147483647: 4294967301 is 2^32 + 5 and must not wrap round to
    // handle 5.
    int32_t handle;
    uint16_t rate;
    const char* full;
    const char* first;
    const char* last;
    uint16_t level;
    int16_t minutes;
    uint8_t graphics;
    // The node keeps only its low byte, so 260 gives 4, and text gives 0.
    uint8_t node;
  } cases[] = {
      {1, "2", false, 2, 5, 38400, "Pat Caller", "PAT", "CALLER", 50, 30, 3, 3},
      {1, "1", false, 1, 5, 38400, "Pat Caller", "PAT", "CALLER", 50, 30, 3, 3},
      {1, "0", true, 0, 5, 38400, "Pat Caller", "PAT", "CALLER", 50, 30, 3, 3},
      {1, "telnet", true, 0, 5, 38400, "Pat Caller", "PAT", "CALLER", 50, 30, 3, 3},
      {1, "3", false, 3, 5, 38400, "Pat Caller", "PAT", "CALLER", 50, 30, 3, 3},
      {1, "258", false, 255, 5, 38400, "Pat Caller", "PAT", "CALLER", 50, 30, 3, 3},
      {1, "-254", false, 255, 5, 38400, "Pat Caller", "PAT", "CALLER", 50, 30, 3, 3},
      {2, "12 ", false, 2, 12, 38400, "Pat Caller", "PAT", "CALLER", 50, 30, 3, 3},
      {2, "\t12\t", false, 2, 12, 38400, "Pat Caller", "PAT", "CALLER", 50, 30, 3, 3},
      {2, "sock", false, 2, -1, 38400, "Pat Caller", "PAT", "CALLER", 50, 30, 3, 3},
      {2, "-1", false, 2, -1, 38400, "Pat Caller", "PAT", "CALLER", 50, 30, 3, 3},
      {2, " 2147483647", false, 2, 2147483647, 38400, "Pat Caller", "PAT", "CALLER", 50, 30, 3, 3},
      {2, "2147483648", false, 2, -1, 38400, "Pat Caller", "PAT", "CALLER", 50, 30, 3, 3},
      {2, "4294967301", false, 2, -1, 38400, "Pat Caller", "PAT", "CALLER", 50, 30, 3, 3},
      {2, "$7", false, 2, -1, 38400, "Pat Caller", "PAT", "CALLER", 50, 30, 3, 3},
      {2, "+7", false, 2, -1, 38400, "Pat Caller", "PAT", "CALLER", 50, 30, 3, 3},
      {2, "\x1b[31mabc", false, 2, -1, 38400, "Pat Caller", "PAT", "CALLER", 50, 30, 3, 3},
      {3, "115200", false, 2, 5, 49664, "Pat Caller", "PAT", "CALLER", 50, 30, 3, 3},
      {3, "fast", false, 2, 5, 0, "Pat Caller", "PAT", "CALLER", 50, 30, 3, 3},
      {6, "JOHN Q PUBLIC", false, 2, 5, 38400, "JOHN Q PUBLIC", "JOHN", "QPUBLIC", 50, 30, 3, 3},
      {6, "", false, 2, 5, 38400, "Patty", "PATTY", "", 50, 30, 3, 3},  // the alias
      {6, "  ", false, 2, 5, 38400, "Patty", "PATTY", "", 50, 30, 3, 3},
      {8, " 255 ", false, 2, 5, 38400, "Pat Caller", "PAT", "CALLER", 255, 30, 3, 3},
      {8, "70000", false, 2, 5, 38400, "Pat Caller", "PAT", "CALLER", 4464, 30, 3, 3},
      {8, "ten", false, 2, 5, 38400, "Pat Caller", "PAT", "CALLER", 0, 30, 3, 3},
      {9, "-5", false, 2, 5, 38400, "Pat Caller", "PAT", "CALLER", 50, -5, 3, 3},
      {9, "65535  ", false, 2, 5, 38400, "Pat Caller", "PAT", "CALLER", 50, -1, 3, 3},
      {10, "0", false, 2, 5, 38400, "Pat Caller", "PAT", "CALLER", 50, 30, 1, 3},
      {10, "2", false, 2, 5, 38400, "Pat Caller", "PAT", "CALLER", 50, 30, 3, 3},
      {10, "3", false, 2, 5, 38400, "Pat Caller", "PAT", "CALLER", 50, 30, 5, 3},
      {10, "4", false, 2, 5, 38400, "Pat Caller", "PAT", "CALLER", 50, 30, 3, 3},
      {10, "5", false, 2, 5, 38400, "Pat Caller", "PAT", "CALLER", 50, 30, 1, 3},
      {10, "-1", false, 2, 5, 38400, "Pat Caller", "PAT", "CALLER", 50, 30, 1, 3},
      {10, "ANSI", false, 2, 5, 38400, "Pat Caller", "PAT", "CALLER", 50, 30, 1, 3},
      {11, "260", false, 2, 5, 38400, "Pat Caller", "PAT", "CALLER", 50, 30, 3, 4},
      {11, "x", false, 2, 5, 38400, "Pat Caller", "PAT", "CALLER", 50, 30, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.line) + ": \"" + c.text + "\"");
    Write("DOOR32.SYS", Door32(c.line, c.text));
    sim::Machine m;
    Fresh(m);
    ReadDoor32Sys();
    EXPECT_EQ(Session.localMode, c.local);
    // DOOR32.SYS holds no port number, so the reader sets comPort to 1 for a remote session and 0
    // for a local one.
    EXPECT_EQ(Session.comPort, c.local ? 0 : 1);
    EXPECT_EQ(m.dropLinkType, c.linkType);
    EXPECT_EQ(m.dropLinkHandle, c.handle);
    // This has to be an ASSERT, since sessionLog[0] is read below and must exist.
    ASSERT_EQ(m.sessionLog.size(), 1u);  // the link's line, at once
    // A node that reads as 0 stays 0 in Session, yet the log line already written names node 1,
    // the value set by Fresh.
    const std::string who = "donorcheck node " + std::to_string(c.node == 0 ? 1 : c.node) + ": ";
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // rest of the line open.
    EXPECT_EQ(m.sessionLog[0].rfind(who + "link:", 0), 0u) << m.sessionLog[0];
    EXPECT_EQ(Session.connectRate, c.rate);
    EXPECT_EQ(Session.boardSoftware.Str(), "Board 1.0");
    EXPECT_EQ(Session.userFullName.Str(), c.full);
    EXPECT_EQ(Session.userFirstName.Str(), c.first);
    EXPECT_EQ(Session.userLastName.Str(), c.last);
    EXPECT_EQ(Session.securityLevel, c.level);
    EXPECT_EQ(Session.minutesAllowed, c.minutes);
    EXPECT_EQ(Session.graphicsMode, c.graphics);
    EXPECT_EQ(Session.nodeNumber, c.node);
  }
}

// The board's own files: CR LF and LF, upper and lower case, the node from line 11 or
// from /N, a short file, a missing one.
TEST_F(DropFileTest, Door32Files) {
  struct Case {
    const char* fixture;  // nullptr: written by the test
    const char* as;
    // Used only when fixture is nullptr. The two-line content ends before the rate, so the rest
    // reads as empty: rate, level and minutes 0, graphics 1.
    std::string content;
    const char* args;
    bool local;
    uint16_t rate;
    const char* full;
    uint16_t level;
    int16_t minutes;
    uint8_t graphics;
    uint8_t node;
  } cases[] = {
      {"DOOR32.SYS", "DOOR32.SYS", "", "", false, 57600, "Mira Quenby-Tallis", 110, 59, 3, 3},
      {"DOOR32.SYS", "door32.sys", "", "/N7", false, 57600, "Mira Quenby-Tallis", 110, 59, 3, 7},
      {"door32-local.sys", "Door32.Sys", "", "", true, 0, "NightHawk", 20, 1500, 1, 12},
      {nullptr, "DOOR32.SYS", Door32(10, "3", "\n"), "", false, 38400, "Pat Caller", 50, 30, 5, 3},
      {nullptr, "DOOR32.SYS", "2\r\n9\r\n", "/N2", false, 0, "", 0, 0, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture ? c.fixture : c.as) + " " + c.args);
    // The rows spell the file name in different cases. On a case-sensitive file system an earlier
    // DOOR32.SYS would remain beside door32.sys, and the reader could open the wrong one.
    for (const auto& e : fs::directory_iterator(".")) fs::remove(e.path());
    if (c.fixture) {
      CopyFixture(c.fixture, c.as);
    } else {
      Write(c.as, c.content);
    }
    sim::Machine m;
    m.args = c.args;
    Fresh(m);
    // It runs after Fresh, which would reset the node to 1, and before the reader, which has to
    // know whether /N was given.
    ParseCommandLine();
    ReadDoor32Sys();
    EXPECT_EQ(Session.localMode, c.local);
    EXPECT_EQ(Session.connectRate, c.rate);
    EXPECT_EQ(Session.userFullName.Str(), c.full);
    EXPECT_EQ(Session.securityLevel, c.level);
    EXPECT_EQ(Session.minutesAllowed, c.minutes);
    EXPECT_EQ(Session.graphicsMode, c.graphics);
    EXPECT_EQ(Session.nodeNumber, c.node);
  }

  for (const auto& e : fs::directory_iterator(".")) fs::remove(e.path());
  sim::Machine m;
  sim::Result r = sim::Run(m, [] {
    ReadDoor32Sys();
    // Reached only if the reader returns. Exit code 42 would then replace the expected 0, so the
    // two outcomes can't be confused.
    ProgramHalt(42);
  });
  EXPECT_EQ(r.exitCode, 0);
  const std::string message = "HEY! DOOR32.SYS Can't be opened for input!";
  EXPECT_EQ(sim::ScreenRow(2).substr(0, message.size()), message);
  EXPECT_EQ(m.sysopLog, std::vector<std::string>{message});
  // The link type is still -1, so the failed open recorded no link.
  EXPECT_EQ(m.dropLinkType, -1);
}

TEST_F(DropFileTest, DorinfoTrimmedNumbers) {
  struct Case {
    int line;
    const char* text;
    uint8_t graphics;
    uint16_t level;
    int16_t minutes;
  } cases[] = {
      {10, "0", 1, 50, 30},    {10, "1", 3, 50, 30},          {10, "2", 5, 50, 30},
      {10, "3", 3, 50, 30},    {10, "7", 7, 50, 30},          {10, "256", 1, 50, 30},
      {10, "1   ", 3, 50, 30}, {10, "  2", 5, 50, 30},        {10, "1\t", 1, 50, 30},
      {10, "", 1, 50, 30},     {11, " 100 ", 1 + 2, 100, 30}, {11, "70000", 3, 4464, 30},
      {12, "-5", 3, 50, -5},   {12, "45   ", 3, 50, 45},      {12, "x", 3, 50, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.line) + ": \"" + c.text + "\"");
    Write("DORINFO1.DEF", Dorinfo(c.line, c.text));
    sim::Machine m;
    Fresh(m);
    ReadDorinfo();
    EXPECT_EQ(Session.graphicsMode, c.graphics);
    EXPECT_EQ(Session.securityLevel, c.level);
    EXPECT_EQ(Session.minutesAllowed, c.minutes);
  }
}

TEST_F(DropFileTest, DorinfoNames) {
  struct Case {
    const char* first;
    const char* last;
    // The two names are joined with one blank, which is left out when the last name is empty:
    // "Cher" has no trailing blank. The blanks in " Pat " remain, so with the joining one there
    // are two before "Lee".
    const char* full;
  } cases[] = {
      {"John", "McDONALD", "John McDONALD"},
      {"Cher", "", "Cher"},
      {" Pat ", "Lee", " Pat  Lee"},  // stored as read, no trimming
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.full);
    std::string file = Dorinfo(7, c.first);
    file.replace(file.find("Caller"), 6, c.last);
    Write("DORINFO1.DEF", file);
    sim::Machine m;
    Fresh(m);
    ReadDorinfo();
    EXPECT_EQ(Session.userFullName.Str(), c.full);
    EXPECT_EQ(Session.userFirstName, UpperCaseText(c.first));
    EXPECT_EQ(Session.userLastName, UpperCaseText(c.last));
  }
}

// The decimal name is tried first, then for nodes 10 to 35 a letter, A for 10 up to Z for 35. Node
// 36 has no letter left. DORINFO1.DEF does not stand in for another node's file, and the error
// message gives the decimal name even where a letter was possible.
TEST_F(DropFileTest, DorinfoFileNameFollowsTheNode) {
  struct Case {
    uint8_t node;
    std::vector<std::string> present;
    uint16_t rate;  // 19200 from a decimal name, 2400 from a one-character name, 0 missing
    const char* missing;
  } cases[] = {
      {1, {"DORINFO1.DEF"}, 19200, ""},
      {3, {"DORINFO1.DEF", "DORINFO3.DEF"}, 19200, ""},
      {3, {"dorinfo3.def"}, 19200, ""},
      {12, {"DORINFO12.DEF"}, 19200, ""},
      {10, {"DORINFOA.DEF"}, 2400, ""},  // the one-character names boards use
      {11, {"dorinfob.def"}, 2400, ""},
      {35, {"DORINFOZ.DEF"}, 2400, ""},
      {10, {"DORINFO10.DEF", "DORINFOA.DEF"}, 19200, ""},
      {0, {"DORINFO1.DEF"}, 0, "HEY! DORINFO0.DEF Can't be opened for input!"},
      {2, {"DORINFO1.DEF"}, 0, "HEY! DORINFO2.DEF Can't be opened for input!"},
      {10, {"DORINFO1.DEF"}, 0, "HEY! DORINFO10.DEF Can't be opened for input!"},
      {36, {"DORINFO1.DEF"}, 0, "HEY! DORINFO36.DEF Can't be opened for input!"},
  };
  // Static so that the lambda below can read it without a capture. It is set before each Run, as
  // the loop variable is out of the lambda's reach.
  static uint8_t node;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.node) + " " + c.present.back());
    for (const auto& e : fs::directory_iterator(".")) fs::remove(e.path());
    // Each file names the node it is for as its port; the one-character form runs at
    // another rate, to tell which of two was read.
    for (const std::string& name : c.present) {
      // Cuts off the 7 characters of DORINFO and the 4 of .DEF: "DORINFO12.DEF" has 13 characters,
      // which leaves 2, "12".
      const std::string stem = name.substr(7, name.size() - 11);
      const bool letter = stem.size() == 1 && std::isalpha(static_cast<unsigned char>(stem[0]));
      // Turns a letter back into its node: 'B' - 'A' + 10 = 11. A lower-case letter is raised
      // first, so dorinfob.def gives 11 as well.
      const int number = letter ? std::toupper(stem[0]) - 'A' + 10 : std::stoi(stem);
      std::string file = Dorinfo(4, "COM" + std::to_string(number));
      // The blank keeps the replacement at five characters; the reader drops one leading blank, so
      // the rate is 2400.
      if (letter) file.replace(file.find("19200"), 5, " 2400");
      Write(name, file);
    }
    sim::Machine m;
    node = c.node;
    sim::Result r = sim::Run(m, [] {
      // Set inside the program, because here sim::Run takes the place of Fresh.
      Session.nodeNumber = node;
      ReadDorinfo();
      ProgramHalt(42);
    });
    // Rate 0 marks the rows where no file fits the node, so it selects the failure checks.
    if (c.rate) {
      EXPECT_EQ(r.exitCode, 42);
      // Holds because each file was given its own node as port. For node 3 with two files present,
      // reading DORINFO1.DEF would give 1.
      EXPECT_EQ(Session.comPort, c.node);
      EXPECT_EQ(Session.connectRate, c.rate);
    } else {
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_EQ(sim::ScreenRow(2).substr(0, std::strlen(c.missing)), c.missing);
      EXPECT_EQ(sim::AttrAt(1, 2), 12);
      EXPECT_EQ(m.tones.size(), 5u);
      EXPECT_TRUE(m.sent.empty());
    }
  }
}

// The halt with 42 shows whether ReadDoorSys returned; a fatal open error ends the program earlier
// with 0.
void DoorSysProgram() {
  ReadDoorSys();
  ProgramHalt(42);
}

TEST_F(DropFileTest, MissingDoorSysIsFatal) {
  sim::Machine m;
  sim::Result r = sim::Run(m, DoorSysProgram);
  EXPECT_EQ(r.exitCode, 0);
  const std::string message = "HEY! DOOR.SYS Can't be opened for input!";
  EXPECT_EQ(sim::ScreenRow(2).substr(0, message.size()), message);
  EXPECT_EQ(sim::AttrAt(1, 2), 12);
  // An ASSERT, because tones[4] is read next.
  ASSERT_EQ(m.tones.size(), 5u);
  EXPECT_EQ(m.tones[4].atMs, 400u);
  // The program ends 1000 ms after the fifth tone starts at 400, so this also fixes the wait that
  // follows the tones.
  EXPECT_EQ(m.nowMs, 1400u);
  EXPECT_TRUE(m.sent.empty());
  EXPECT_EQ(m.sysopLog, std::vector<std::string>{message});
}

TEST_F(DropFileTest, ShortFilesReadAsEmptyLines) {
  Write("DOOR.SYS", "COM1:\r\n9600\r\n");
  Write("DORINFO1.DEF", "BOARD\r\nJANE\r\nSYSOP\r\nCOM1\r\n");
  sim::Machine m;
  Fresh(m);
  ReadDoorSys();
  EXPECT_EQ(Session.comPort, 1);
  // No port line is missing here, so the session stays remote although the rate reads as 0.
  // ReadDorinfo below treats the same missing rate as local.
  EXPECT_FALSE(Session.localMode);
  EXPECT_EQ(Session.connectRate, 0);
  EXPECT_TRUE(Session.userFullName.Empty());
  EXPECT_EQ(Session.graphicsMode, 1);
  // Runs on the Session that ReadDoorSys has just filled, so localMode has to be set anew and not
  // merely left alone.
  ReadDorinfo();
  EXPECT_EQ(Session.comPort, 1);
  EXPECT_TRUE(Session.localMode);  // the missing rate reads as 0
  EXPECT_EQ(Session.graphicsMode, 1);
  // Two missing names give an empty full name, not a single joining blank.
  EXPECT_TRUE(Session.userFullName.Empty());
  EXPECT_EQ(Session.minutesAllowed, 0);
}

// The forms real boards write: 20, 31 and 52 lines, CR LF or LF, lower-case names,
// "COM1" without its colon, a Ctrl-Z at the end, the DORINFO rate with its line settings.
TEST_F(DropFileTest, RealWorldDoorSys) {
  struct Case {
    const char* fixture;
    const char* as;
    int16_t port;
    bool local;
    uint16_t rate;
    const char* full;
    const char* first;
    const char* last;
    uint16_t level;
    int16_t minutes;
    uint8_t graphics;
  } cases[] = {
      {"DOOR52.SYS", "DOOR.SYS", 2, false, 38400, "Mira Quenby-Tallis", "MIRA", "QUENBY-TALLIS",
       110, 59, 3},
      {"door31.sys", "door.sys", 1, false, 49664, "JOHN Q PUBLIC", "JOHN", "QPUBLIC", 20, 1500, 1},
      {"DOOR20.SYS", "Door.Sys", 0, true, 0, "Sysop Local", "SYSOP", "LOCAL", 255, -5, 5},
      {"DOOR20-COM10.SYS", "DOOR.SYS", 10, false, 38400, "Mira Quenby-Tallis", "MIRA",
       "QUENBY-TALLIS", 110, 59, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    // Case variants of DOOR.SYS must not pile up, or a row could read the file of the row before
    // it.
    for (const auto& e : fs::directory_iterator(".")) fs::remove(e.path());
    CopyFixture(c.fixture, c.as);
    sim::Machine m;
    Fresh(m);
    ReadDoorSys();
    EXPECT_EQ(Session.comPort, c.port);
    EXPECT_EQ(Session.localMode, c.local);
    EXPECT_EQ(Session.connectRate, c.rate);
    EXPECT_EQ(Session.userFullName.Str(), c.full);
    EXPECT_EQ(Session.userFirstName.Str(), c.first);
    EXPECT_EQ(Session.userLastName.Str(), c.last);
    EXPECT_EQ(Session.securityLevel, c.level);
    EXPECT_EQ(Session.minutesAllowed, c.minutes);
    EXPECT_EQ(Session.graphicsMode, c.graphics);
  }
}

TEST_F(DropFileTest, RealWorldDorinfo) {
  struct Case {
    const char* fixture;
    const char* as;
    uint8_t node;
    // The port comes from the file's text and not from the node: the file for node 10 names port
    // 12.
    int16_t port;
    bool local;
    uint16_t rate;
    const char* full;
    uint8_t graphics;
  } cases[] = {
      {"DORINFO1.DEF", "DORINFO1.DEF", 1, 1, false, 38400, "Orla VanTREE", 3},
      {"dorinfo1-local.def", "dorinfo1.def", 1, 0, true, 0, "Orla VanTREE", 1},
      {"DORINFOA.DEF", "dorinfoa.def", 10, 12, false, 19200, "Pim", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    for (const auto& e : fs::directory_iterator(".")) fs::remove(e.path());
    CopyFixture(c.fixture, c.as);
    sim::Machine m;
    Fresh(m);
    // Has to follow Fresh, which sets node 1; node 10 is what leads the reader to dorinfoa.def.
    Session.nodeNumber = c.node;
    ReadDorinfo();
    EXPECT_EQ(Session.comPort, c.port);
    EXPECT_EQ(Session.localMode, c.local);
    EXPECT_EQ(Session.connectRate, c.rate);
    EXPECT_EQ(Session.userFullName.Str(), c.full);
    // Compares at most four characters, which fits these fixtures: "Orla VanTREE" gives "ORLA",
    // and "Pim" is shorter and gives "PIM". A fixture with a longer first name needs a column of
    // its own.
    EXPECT_EQ(Session.userFirstName, UpperCaseText(c.full).View().substr(0, 4));
    EXPECT_EQ(Session.graphicsMode, c.graphics);
    EXPECT_EQ(Session.securityLevel, 100);
    EXPECT_EQ(Session.minutesAllowed, 45);
  }
}

// The board passes its node directory with /D; upper-cased by the switch rule, it still
// finds the directory and the lower-case file in it.
TEST_F(DropFileTest, DirectorySwitchFindsTheBoardsDirectory) {
  // The directory is made as Node7 but passed as node7 and then upper-cased, so the lookup has to
  // ignore case in directory names as well as in the file name.
  fs::create_directories("bbs/Node7");
  CopyFixture("door31.sys", "bbs/Node7/door.sys");
  sim::Machine m;
  m.args = "/D" + (dir_ / "bbs" / "node7").string();
  Fresh(m);
  ParseCommandLine();
  ReadDoorSys();
  EXPECT_EQ(Session.userFullName.Str(), "JOHN Q PUBLIC");

  // A new machine drops the first switch, so the second read can succeed only through the new one.
  m = sim::Machine{};
  // The same directory as a relative path with backslashes and one at the end, which the lookup
  // must accept as separators.
  m.args = "/Dbbs\\node7\\";
  Fresh(m);
  ParseCommandLine();
  ReadDoorSys();
  EXPECT_EQ(Session.userFullName.Str(), "JOHN Q PUBLIC");
}

}  // namespace
