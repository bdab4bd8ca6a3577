/*
 * Starts the door on the simulated machine and checks what the configuration file, drop file and
 * command line turn into: session record, screen, driver calls and clean-up. A test writes its
 * files to the scratch directory, and OpenProgram calls DoorOpen and at once copies the state into
 * a global. The copy is needed because the exit handlers run before sim::Run returns and add
 * driver calls and sent bytes of their own. The Machine's records cover the whole run, clean-up
 * included. SetUp clears the globals for each test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "door/session.h"
#include "door/startup.h"
#include "platform/pc/console.h"
#include "platform/pc/exit.h"
#include "tests/scratch_dir.h"
#include "tests/sim/sim.h"

namespace {

namespace fs = std::filesystem;

const std::string kConfigDoorSys = "Night Owl\r\nJane Sysop\r\nDOOR.SYS\r\n0\r\n";
const std::string kConfigDorinfo = "Night Owl\r\nJane Sysop\r\nDORINFO.DEF\r\n0\r\n";
const std::string kConfigLocal = "Night Owl\r\nJane Sysop\r\nLOCAL\r\n0\r\n";
const char* const kReset = "\x1b[0m";

std::string DoorSys(const std::string& port, const std::string& name,
                    const std::string& minutes, const std::string& terminal) {
  const std::string lines[] = {port, "38400", "8", "1", "38400", "Y", "N", "Y", "Y", name,
                               "Town", "555-555-0100", "555-555-0199", "PW", "50", "3",
                               "12/20/26", "1800", minutes, terminal};
  std::string s;
  for (const std::string& l : lines) s += l + "\r\n";
  return s;
}

// What the door looked like right after DoorOpen returned.
struct AfterOpen {
  // Stays false when DoorOpen ends the program instead of returning; the fields below then hold
  // only their defaults.
  bool reached = false;
  DoorSession session;
  std::string sent;
  size_t fossilCalls = 0;
  ConsoleWindowRect window{};
  std::string screen;
  uint8_t attr = 0;
} after;

std::vector<std::string> order;  // the exit handlers, in the order they ran
bool statusLineOff = false;      // keeps a caller without time from timing out at once

void EarlierHandler() { order.push_back("earlier"); }

// EarlierHandler goes in before DoorOpen, which saves it in savedExitHandler so that it can run
// after the door's own. The status line too has to be switched off before DoorOpen, where a caller
// without time would be timed out.
void OpenProgram() {
  DoorProgramStart();
  SetExitHandler(EarlierHandler);
  if (statusLineOff) Session.statusLineEnabled = false;
  Session.configFileName = "KELVANE.CFG";
  DoorOpen();
  after.reached = true;
  after.session = Session;
  after.sent = sim::Current().sent;
  after.fossilCalls = sim::Current().fossil.size();
  after.window = ConsoleCurrentWindow();
  after.screen = sim::ScreenText();
  after.attr = ConsoleAttr();
}

class StartupTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    after = AfterOpen{};
    order.clear();
    statusLineOff = false;
  }
  static sim::Result Open(sim::Machine& m) { return sim::Run(m, OpenProgram); }
};

// The calls the exit handler makes on a remote run, at the end of the record.
void ExpectRemoteCleanUp(const sim::Machine& m, uint16_t port) {
  // Six is the least a clean-up leaves: one send for each of the reset's four bytes (ESC [ 0 m),
  // then 08h and 05h. The check also keeps n - 6 below from wrapping under zero.
  ASSERT_GE(m.fossil.size(), 6u);
  EXPECT_EQ(m.sent.substr(m.sent.size() - 4), kReset);
  const size_t n = m.fossil.size();
  // 08h pushes out what the driver still buffers, then 05h gives the driver up; the other way
  // round the colour reset could be lost.
  EXPECT_EQ(m.fossil[n - 2].function, 0x08);
  EXPECT_EQ(m.fossil[n - 1].function, 0x05);
  for (size_t i = n - 6; i < n; ++i) EXPECT_EQ(m.fossil[i].port, port) << i;
  ASSERT_FALSE(m.cursorShapes.empty());
  EXPECT_EQ(m.cursorShapes.back(), std::make_pair(uint8_t{6}, uint8_t{7}));
}

TEST_F(StartupTest, RemoteDoorSysRun) {
  Write("KELVANE.CFG", kConfigDoorSys);
  Write("DOOR.SYS", DoorSys("COM2:", "pat mcCaller", "45", "GR"));
  sim::Machine m;
  m.startTime = {13, 45, 30, 55};
  sim::Result r = Open(m);
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_TRUE(after.reached);
  const DoorSession& s = after.session;
  // Ports count from 0, so COM2: is 1, the number the driver gets in DX.
  EXPECT_EQ(s.comPort, 1);
  EXPECT_FALSE(s.localMode);
  EXPECT_EQ(m.localRunHint, 0);
  EXPECT_EQ(s.connectRate, 38400);
  EXPECT_EQ(s.startHour, 13);
  EXPECT_EQ(s.startMinute, 45);
  EXPECT_EQ(s.startSecond, 30);
  // The first name is put in capitals and the rest in small letters, while the full name keeps the
  // drop file's spelling.
  EXPECT_EQ(s.userFirstName.Str(), "PAT");
  EXPECT_EQ(s.userLastName.Str(), "mccaller");
  EXPECT_EQ(s.userFullName.Str(), "pat mcCaller");
  EXPECT_EQ(s.nodeNumber, 1);
  EXPECT_EQ(s.minutesAllowed, 45);
  EXPECT_EQ(s.maxMinutes, 999);
  EXPECT_EQ(s.lineCount, 1);
  EXPECT_TRUE(s.timeCheckEnabled);
  EXPECT_EQ(s.timeOutThreshold, 1);
  EXPECT_FALSE(s.statusRedraw);  // the whole status line was drawn
  EXPECT_EQ(s.savedExitHandler, EarlierHandler);
  // ANSI caller: the caller and the console switch to the status foreground on black.
  EXPECT_TRUE(s.ansiEnabled);
  EXPECT_EQ(s.currentFg, 14);
  EXPECT_EQ(s.currentBg, 0);
  EXPECT_EQ(after.attr, 14);
  EXPECT_FALSE(after.sent.empty());
  // The driver was asked for port 1 first.
  ASSERT_FALSE(m.fossil.empty());
  EXPECT_EQ(m.fossil[0].function, 0x04);
  EXPECT_EQ(m.fossil[0].port, 1);
  // Window 1-24, status line on row 25.
  EXPECT_EQ(after.window.y1, 1);
  EXPECT_EQ(after.window.y2, 24);
  EXPECT_EQ(after.window.x2, 80);
  EXPECT_EQ(sim::ScreenRow(25).substr(0, 8), " Node #1");
  ExpectRemoteCleanUp(m, 1);
  EXPECT_EQ(order, std::vector<std::string>{"earlier"});  // ran after the door's handler
}

TEST_F(StartupTest, PlainTextCallerGetsNoColours) {
  Write("KELVANE.CFG", kConfigDoorSys);
  Write("DOOR.SYS", DoorSys("COM1:", "Pat Caller", "45", "NG"));
  sim::Machine m;
  EXPECT_EQ(Open(m).exitCode, 0);
  ASSERT_TRUE(after.reached);
  EXPECT_FALSE(after.session.ansiEnabled);
  EXPECT_EQ(after.session.currentFg, 7);
  EXPECT_EQ(after.attr, 7);
  EXPECT_TRUE(after.sent.empty());
  EXPECT_EQ(after.session.comPort, 0);
}

// An endpoint for port 0 turns a drop file's local run into a remote run on it (the
// driver is asked for port FFFFh); LOCAL and /L stay local.
TEST_F(StartupTest, PortZeroEndpointMakesALocalDropFileRemote) {
  const std::string dorinfo = "B\r\nJ\r\nS\r\nCOM1\r\n0 BAUD\r\nY\r\nPat\r\nLee\r\nT\r\n1\r\n50\r\n45\r\n";
  struct Case {
    const char* what;
    std::string config;
    const char* file;
    std::string content;
    const char* args;
    bool endpoint;
    bool local;
  } cases[] = {
      {"DOOR.SYS COM0:", kConfigDoorSys, "DOOR.SYS", DoorSys("COM0:", "Pat Lee", "45", "GR"), "",
       true, false},
      {"no endpoint", kConfigDoorSys, "DOOR.SYS", DoorSys("COM0:", "Pat Lee", "45", "GR"), "",
       false, true},
      {"DORINFO rate 0", kConfigDorinfo, "DORINFO1.DEF", dorinfo, "", true, false},
      {"DOOR32.SYS comm type 0", "B\r\nS\r\nDOOR32.SYS\r\n0\r\n", "DOOR32.SYS",
       "0\r\n0\r\n0\r\nBoard\r\n1\r\nPat Lee\r\n\r\n50\r\n45\r\n1\r\n1\r\n", "", true, false},
      {"/L", kConfigDoorSys, "DOOR.SYS", DoorSys("COM0:", "Pat Lee", "45", "GR"), "/L", true,
       true},
      {"LOCAL type", "B\r\nS\r\nLOCAL\r\n0\r\n", "DOOR.SYS",
       DoorSys("COM0:", "Pat Lee", "45", "GR"), "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write("KELVANE.CFG", c.config);
    Write(c.file, c.content);
    sim::Machine m;
    m.args = c.args;
    // The first two rows differ only in this, which shows that the endpoint alone decides between
    // them.
    m.portZeroEndpoint = c.endpoint;
    m.LocalKeys(0, "\r");  // the local log-in's name
    sim::Result r = Open(m);
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_TRUE(after.reached);
    EXPECT_EQ(after.session.localMode, c.local);
    EXPECT_EQ(m.localRunHint, c.local ? 1 : 0);
    if (c.local) {
      EXPECT_TRUE(m.fossil.empty());
    } else {
      // COM0: counted from 0 is -1, and as an unsigned 16-bit port that is FFFFh. A local run has
      // comPort -1 too, so localMode is what tells the two apart.
      EXPECT_EQ(after.session.comPort, -1);
      ASSERT_FALSE(m.fossil.empty());
      EXPECT_EQ(m.fossil[0].function, 0x04);
      EXPECT_EQ(m.fossil[0].port, 0xFFFF);
      ExpectRemoteCleanUp(m, 0xFFFF);
    }
  }
}

// Minutes above 999 are cut to 999, while 0 and -5 pass unchanged. The node is a byte, so /N300
// becomes 300 - 256 = 44, and a node of 0 is repaired to 1.
TEST_F(StartupTest, MinutesCapAndNodeRepair) {
  struct Case {
    const char* args;
    const char* minutes;
    int16_t allowed;
    uint8_t node;
  } cases[] = {
      {"", "1500", 999, 1}, {"", "999", 999, 1}, {"", "1000", 999, 1},
      {"", "-5", -5, 1},    {"", "0", 0, 1},     {"/N0", "30", 30, 1},
      {"/N300", "30", 30, 44},
  };
  Write("KELVANE.CFG", kConfigDoorSys);
  statusLineOff = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.args) + " " + c.minutes);
    Write("DOOR.SYS", DoorSys("COM1:", "Pat Caller", c.minutes, "GR"));
    sim::Machine m;
    m.args = c.args;
    // Without this, a case that never reached the copy could pass on the values of the one before.
    after = AfterOpen{};
    EXPECT_EQ(Open(m).exitCode, 0);
    ASSERT_TRUE(after.reached);
    EXPECT_EQ(after.session.minutesAllowed, c.allowed);
    EXPECT_EQ(after.session.nodeNumber, c.node);
    // Watchers are offered the node as repaired, and the caller's name.
    EXPECT_EQ(m.consoleOfferNode, c.node);
    EXPECT_EQ(m.consoleOfferCaller, "Pat Caller");
  }
}

// The node chooses the file: /N3 reads DORINFO3.DEF although the configuration says DORINFO.DEF.
// The full name keeps the spelling of the two name lines, joHN McDONALD, while the parts become
// JOHN and mcdonald.
TEST_F(StartupTest, DorinfoNamesAreCasedAfterStart) {
  Write("KELVANE.CFG", kConfigDorinfo);
  Write("DORINFO3.DEF",
        "B\r\nJ\r\nS\r\nCOM3\r\n19200 BAUD\r\n0\r\njoHN\r\nMcDONALD\r\nT\r\n1\r\n50\r\n30\r\n");
  sim::Machine m;
  m.args = "/N3";
  EXPECT_EQ(Open(m).exitCode, 0);
  ASSERT_TRUE(after.reached);
  EXPECT_EQ(after.session.userFirstName.Str(), "JOHN");
  EXPECT_EQ(after.session.userLastName.Str(), "mcdonald");
  EXPECT_EQ(after.session.userFullName.Str(), "joHN McDONALD");
  EXPECT_EQ(after.session.comPort, 2);
  EXPECT_EQ(after.session.nodeNumber, 3);
  ExpectRemoteCleanUp(m, 2);
}

// Every early end still runs the door's handler: on port 0 before the drop file is read,
// on the drop file's port after; then the handler that was there before.
TEST_F(StartupTest, FailuresEndThroughTheExitHandler) {
  struct Case {
    const char* name;
    const char* config;    // nullptr: no configuration file
    const char* doorSys;   // nullptr: no drop file
    bool fossil;
    int exitCode;
    int messageRow;
    const char* message;
    uint16_t port;
  } cases[] = {
      {"no config", nullptr, nullptr, true, 0, 2,
       "HEY! Can't Load \"KELVANE.CFG\", which is the Config File!", 0},
      {"bad type", "B\r\nS\r\nDOOR\r\n0\r\n", nullptr, true, 1, 1,
       "The Drop file type you specified, \"DOOR\", is not valid!", 0},
      // A configuration error on a local board still cleans up port 0.
      {"bad rate", "B\r\nS\r\nLOCAL\r\n300\r\n", nullptr, true, 1, 1,
       "BPS Rate in config file, \"KELVANE.CFG\", is not valid!", 0},
      {"no drop file", "B\r\nS\r\nDOOR.SYS\r\n0\r\n", nullptr, true, 0, 2,
       "HEY! DOOR.SYS Can't be opened for input!", 0},
      {"no driver", "B\r\nS\r\nDOOR.SYS\r\n0\r\n", "COM2:", false, 0, 2,
       "You need a FOSSIL DRIVER to run this DOOR!", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files of the case before would otherwise still be there for the rows that want none;
    // remove_all accepts a missing file.
    fs::remove_all("KELVANE.CFG");
    fs::remove_all("DOOR.SYS");
    if (c.config) Write("KELVANE.CFG", c.config);
    if (c.doorSys) Write("DOOR.SYS", DoorSys(c.doorSys, "Pat Caller", "30", "GR"));
    sim::Machine m;
    m.fossilPresent = c.fossil;
    after = AfterOpen{};
    order.clear();
    // Something on the screen before the door starts: cleared only after the config.
    sim::Result r = sim::Run(m, [] {
      // OpenProgram calls this a second time, and that call must leave the screen alone, or the
      // board's text would be gone in the cases that stop before the clearing.
      DoorProgramStart();
      ConsoleWrite(Text("board output"));
      ConsoleWriteLn(Text());
      OpenProgram();
    });
    EXPECT_FALSE(r.stalled);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_FALSE(after.reached);
    // Exit code 0 with a configuration marks the rows that got past it. With no config the screen
    // is not cleared, so the message is on row 2 + 1 = 3; for the bad type it is 1 + 1 = 2; with
    // no drop file the screen is cleared, so it is row 2.
    const bool cleared = c.exitCode == 0 && c.config;
    EXPECT_EQ(sim::ScreenRow(1).substr(0, 12) == "board output", !cleared);
    const int row = c.messageRow + (cleared ? 0 : 1);
    EXPECT_EQ(sim::ScreenRow(row).substr(0, std::strlen(c.message)), c.message);
    EXPECT_EQ(sim::AttrAt(1, row), 12);
    // The reset shows even in the case without a driver, as the simulated one records sent bytes
    // whatever fossilPresent says.
    EXPECT_EQ(m.sent, kReset);  // the caller sees nothing but the colour reset
    ExpectRemoteCleanUp(m, c.port);
    EXPECT_EQ(order, std::vector<std::string>{"earlier"});
  }
}

// There are two ways to a local run here: /L over a DOOR.SYS configuration, and a LOCAL
// configuration without a switch. No DOOR.SYS is written, so the first also shows that /L does not
// need the drop file.
TEST_F(StartupTest, LocalRunTouchesNoDriver) {
  for (const char* args : {"/L", ""}) {
    SCOPED_TRACE(args);
    Write("KELVANE.CFG", *args ? kConfigDoorSys : kConfigLocal);
    sim::Machine m;
    m.args = args;
    // Enter alone takes the sysop's name from the configuration; without a key the log-in would
    // stall.
    m.LocalKeys(0, "\r");
    after = AfterOpen{};
    order.clear();
    EXPECT_EQ(Open(m).exitCode, 0);
    ASSERT_TRUE(after.reached);
    const DoorSession& s = after.session;
    EXPECT_TRUE(s.localMode);
    EXPECT_EQ(m.localRunHint, 1);
    EXPECT_EQ(s.comPort, -1);
    EXPECT_EQ(s.connectRate, 0);
    EXPECT_EQ(s.securityLevel, 255);
    EXPECT_EQ(s.minutesAllowed, 120);
    EXPECT_EQ(s.graphicsMode, 3);
    EXPECT_TRUE(s.ansiEnabled);
    // Checked after the whole run, so the exit handler has kept away from the driver too.
    EXPECT_TRUE(m.fossil.empty());
    EXPECT_TRUE(m.sent.empty());
    ASSERT_FALSE(m.cursorShapes.empty());
    EXPECT_EQ(m.cursorShapes.back(), std::make_pair(uint8_t{6}, uint8_t{7}));
    EXPECT_EQ(order, std::vector<std::string>{"earlier"});
  }
}

TEST_F(StartupTest, LocalRunIsAnnouncedBeforeTheLogIn) {
  Write("KELVANE.CFG", kConfigLocal);
  sim::Machine m;
  m.stallAfterMs = 1000;  // nobody types
  EXPECT_TRUE(Open(m).stalled);
  // The run never got past the name prompt, so the hint must have been given before it.
  EXPECT_EQ(m.localRunHint, 1);
}

// The name is split at its first blank: Ann van Dyke gives ANN and van dyke, Cher has no last
// name, and a blank in front of Cher leaves the first name empty. Enter alone takes Jane Sysop. A
// leading number on the command line is the node, but 0 gives way to /N6 and -3 ends as 1.
TEST_F(StartupTest, LocalLogin) {
  struct Case {
    const char* args;
    const char* keys;
    uint8_t node;
    const char* first;
    const char* last;
    const char* full;
    const char* sysopFirst;
    const char* sysopLast;
  } cases[] = {
      {"/L", "\r", 1, "JANE", "sysop", "Jane Sysop", "Jane", "Sysop"},
      {"4 /L", "John Smith\r", 4, "JOHN", "smith", "John Smith", "John", "Smith"},
      {"/L /N6", "Cher\r", 6, "CHER", "", "Cher", "Cher", ""},
      {"0 /L /N6", " Cher\r", 6, "", "cher", " Cher", "", "Cher"},
      {"-3 /L", "Ann van Dyke\r", 1, "ANN", "van dyke", "Ann van Dyke", "Ann", "van Dyke"},
      {"/L", "Jo\bohn Doe\r", 1, "JOHN", "doe", "John Doe", "John", "Doe"},  // Backspace
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.args) + " " + c.keys);
    Write("KELVANE.CFG", kConfigDoorSys);
    sim::Machine m;
    m.args = c.args;
    m.LocalKeys(0, c.keys);
    after = AfterOpen{};
    EXPECT_EQ(Open(m).exitCode, 0);
    ASSERT_TRUE(after.reached);
    const DoorSession& s = after.session;
    EXPECT_EQ(s.nodeNumber, c.node);
    EXPECT_EQ(s.userFirstName.Str(), c.first);
    EXPECT_EQ(s.userLastName.Str(), c.last);
    EXPECT_EQ(s.userFullName.Str(), c.full);
    // The typed name also takes the sysop's place in the session, with its capitals kept as typed.
    EXPECT_EQ(s.sysopFirstName.Str(), c.sysopFirst);
    EXPECT_EQ(s.sysopLastName.Str(), c.sysopLast);
  }
}

TEST_F(StartupTest, LocalLoginPrompt) {
  Write("KELVANE.CFG", kConfigLocal);
  sim::Machine m;
  m.LocalKeys(0, "Pat\r");
  EXPECT_EQ(Open(m).exitCode, 0);
  ASSERT_TRUE(after.reached);
  const std::string rows[] = {"", "Running door locally....",
                              "Enter your name [hit enter for Jane Sysop]", "> Pat"};
  for (int i = 0; i < 4; ++i) {
    std::string row = sim::ScreenRow(i + 1);
    // On a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, which erases the whole
    // row.
    row.erase(row.find_last_not_of(' ') + 1);
    EXPECT_EQ(row, rows[i]) << i + 1;
  }
  // The |NN in the remarks are colour codes; on a black background the attribute is the number
  // itself. The words of row 2 fill 20 columns, so column 21 is the first dot.
  EXPECT_EQ(sim::AttrAt(1, 2), 9);    // |09
  EXPECT_EQ(sim::AttrAt(21, 2), 11);  // |11....
  EXPECT_EQ(sim::AttrAt(17, 3), 3);   // |03[
  EXPECT_EQ(sim::AttrAt(18, 3), 5);   // |05hit enter
  EXPECT_EQ(sim::AttrAt(1, 4), 15);   // |15>
  EXPECT_EQ(sim::AttrAt(3, 4), 7);    // the typed name in |07
}

}  // namespace

namespace {

// Nobody at either end: a local run without a keyboard ends before it asks for a name
// or waits for a key, and so does a run whose link no caller can be on; both with exit
// code 1 and the reason for the sysop, in place of the driver's message.
TEST_F(StartupTest, NobodyAtEitherEndEndsAtOnce) {
  const std::string noKeyboard =
      "No keyboard for a local run: standard input is not a terminal and there is no "
      "controlling terminal";
  const std::string noCaller = "No caller can be on the link: standard input is /dev/zero";
  struct Case {
    const char* what;
    const char* args;
    const char* port;
    bool keyboard;
    // False makes opening the driver fail and gives the link a reason, which must then win over
    // the driver's own message.
    bool driverOpens;
    std::string why;  // empty: the run goes on
  } cases[] = {
      {"/L without a keyboard", "/L", "COM1:", false, true, noKeyboard},
      {"local DOOR.SYS without a keyboard", "", "COM0:", false, true, noKeyboard},
      {"remote without a keyboard", "", "COM1:", false, true, ""},
      {"a link nobody can be on", "", "COM1:", true, false, noCaller},
  };
  Write("KELVANE.CFG", kConfigDoorSys);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write("DOOR.SYS", DoorSys(c.port, "Pat Lee", "45", "GR"));
    sim::Machine m;
    m.args = c.args;
    m.noKeyboard = !c.keyboard;
    m.fossilPresent = c.driverOpens;
    if (!c.driverOpens) m.noCallerOnLink = noCaller;
    after = AfterOpen{};
    sim::Result r = Open(m);
    EXPECT_FALSE(r.stalled);
    // A remote caller needs no keyboard at the board's end, so that row must start normally.
    if (c.why.empty()) {
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_TRUE(after.reached);
      continue;
    }
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(after.reached);
    // Compared with a one-line list: the reason is logged once, and nothing else with it.
    EXPECT_EQ(m.sysopLog, std::vector<std::string>{c.why});
    EXPECT_EQ(sim::ScreenText().find("Enter your name"), std::string::npos);
    EXPECT_EQ(sim::ScreenText().find("FOSSIL"), std::string::npos);
  }
}

}  // namespace
