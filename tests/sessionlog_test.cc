// The session log's lines on whole runs of the door program, and the inactivity time-out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "donorcheck/program.h"
#include "door/session.h"
#include "tests/scratch_dir.h"
#include "tests/sim/sim.h"

namespace {

std::string DoorSys(const std::string& name, int level, int minutes) {
  std::string lines[20] = {"COM1:",
                           "",
                           "",
                           "",
                           "38400",
                           "",
                           "",
                           "",
                           "",
                           name,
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

class SessionLogTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    Write("KELVANE.CFG", "Test Board\r\nAlex Example\r\nDOOR.SYS\r\n0\r\n");
    Write("UNREG.ANS", "PLEASE DONATE\r\n");
    Write("LEVEL.CFG", "20\r\n");
  }
};

TEST_F(SessionLogTest, EachWayASessionEnds) {
  struct Case {
    const char* what;
    int level;  // the caller's
    int minutes;
    void (*script)(sim::Machine&);
    int exitCode;
    bool started;           // the start line was written
    const char* end;        // what follows the caller in the end line
    const char* rule = "";  // what follows the length
  } cases[] = {
      {"donor", 30, 60, [](sim::Machine& m) { m.CallerSends(0, "xy"); }, 0, true, "donor, normal",
       ", by level 30 above 20"},
      {"non-donor", 10, 60,
       [](sim::Machine& m) {
         m.CallerSends(0, "x");
         m.CallerSends(30000, "y");
       },
       0, true, "non-donor, normal", ", by level 10 not above 20"},
      {"hang-up", 10, 60, [](sim::Machine& m) { m.CarrierAt(1000, false); }, 0, true,
       "no decision, hang-up"},
      {"stop request", 10, 60,
       [](sim::Machine& m) {
         m.stopRequested = true;
         m.CarrierAt(1000, false);
       },
       0, true, "no decision, stop request"},
      {"time-out", 10, 0, [](sim::Machine&) {}, 0, true, "no decision, time-out"},
      // The break is seen at the next console output, which the caller's key brings.
      {"Ctrl-Break", 10, 60,
       [](sim::Machine& m) {
         m.BreakAt(1000);
         m.CallerSends(2000, "x");
       },
       255, true, "non-donor, Ctrl-Break", ", by level 10 not above 20"},
      {"no driver", 10, 60, [](sim::Machine& m) { m.fossilPresent = false; }, 0, false,
       "no decision, fatal message \"You need a FOSSIL DRIVER to run this DOOR!\""},
      {"runtime error", 10, 60,
       [](sim::Machine& m) {
         unlink("LEVEL.CFG");
         m.CallerSends(0, "x");
       },
       2, true, "no decision, runtime error 2: LEVEL.CFG not found in {dir}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write("LEVEL.CFG", "20\r\n");
    Write("DOOR.SYS", DoorSys("Pat Caller", c.level, c.minutes));
    sim::Machine m;
    c.script(m);
    sim::Result r = sim::Run(m, DonorCheckMain);
    EXPECT_FALSE(r.stalled);
    EXPECT_EQ(r.exitCode, c.exitCode);
    const std::string caller = "caller \"Pat Caller\", level " + std::to_string(c.level);
    std::vector<std::string> want;
    if (c.started) want.push_back("donorcheck node 1: session start, " + caller);
    std::string end = c.end;
    if (size_t at = end.find("{dir}"); at != std::string::npos) end.replace(at, 5, dir_.string());
    want.push_back("donorcheck node 1: session end, " + caller + ", " + end + ", ");
    ASSERT_EQ(m.sessionLog.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
      EXPECT_EQ(m.sessionLog[i].substr(0, want[i].size()), want[i]);
    // The length is the session's, as the virtual clock ran it.
    const uint64_t s = m.nowMs / 1000;
    char length[16];
    std::snprintf(length, sizeof length, "%u:%02u:%02u", unsigned(s / 3600), unsigned(s / 60 % 60),
                  unsigned(s % 60));
    EXPECT_EQ(m.sessionLog.back().substr(want.back().size()), length + std::string(c.rule));
  }
}

// Before the session begins, the end line still says why the door stopped, and which
// file it looked for where.
TEST_F(SessionLogTest, EndsBeforeTheSession) {
  struct Case {
    const char* config;  // nullptr: no configuration file
    std::string args;
    int exitCode;
    std::string end;
  } cases[] = {
      {"B\r\nS\r\nDOOR.SYS\r\n0\r\n",
       {},
       0,
       "fatal message \"HEY! DOOR.SYS Can't be opened for input!\" (DOOR.SYS not found in " +
           dir_.string() + ")"},
      {"B\r\nS\r\nDOOR32.SYS\r\n0\r\n",
       {},
       0,
       "fatal message \"HEY! DOOR32.SYS Can't be opened for input!\" (DOOR32.SYS not found in " +
           dir_.string() + ")"},
      // A /D directory that does not exist is not a missing drop file.
      {"B\r\nS\r\nDOOR.SYS\r\n0\r\n", "/D" + dir_.string() + "/NODE9", 0,
       "fatal message \"HEY! DOOR.SYS Can't be opened for input!\" (DOOR.SYS not looked for: the "
       "directory " +
           dir_.string() + "/NODE9 does not exist)"},
      {nullptr,
       {},
       0,
       "fatal message \"HEY! Can't Load \"KELVANE.CFG\", which is the Config File!\" "
       "(KELVANE.CFG not found in " +
           dir_.string() + ")"},
      {"B\r\nS\r\nDOOR33.SYS\r\n0\r\n",
       {},
       1,
       "fatal message \"The Drop file type you specified, \"DOOR33.SYS\", is not valid!\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    if (c.config)
      Write("KELVANE.CFG", c.config);
    else
      unlink("KELVANE.CFG");
    sim::Machine m;
    m.args = c.args;
    sim::Result r = sim::Run(m, DonorCheckMain);
    EXPECT_EQ(r.exitCode, c.exitCode);
    ASSERT_EQ(m.sessionLog.size(), 1u);
    EXPECT_EQ(m.sessionLog[0],
              "donorcheck node 1: session end, caller \"\", level 0, no decision, " +
                  std::string(c.end) + ", 0:00:0" + std::to_string(m.nowMs / 1000));
  }
}

// Names and the board's software come from the drop file: control characters never
// reach the log raw. DOOR32.SYS's link line comes first.
TEST_F(SessionLogTest, DropFileTextIsMadeVisible) {
  Write("KELVANE.CFG", "B\r\nS\r\nDOOR32.SYS\r\n0\r\n");
  Write("DOOR32.SYS",
        "2\r\n5\r\n38400\r\nBoard\x1b[31m 2\r\n1\r\nEve\x07\x7f Doe\x1b[2J\r\n\r\n"
        "30\r\n60\r\n1\r\n4\r\n");
  sim::Machine m;
  m.CallerSends(0, "xy");
  sim::Result r = sim::Run(m, DonorCheckMain);
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_EQ(m.sessionLog.size(), 3u);
  EXPECT_EQ(m.sessionLog[0], "donorcheck node 4: link: comm type 2, handle 5");
  EXPECT_EQ(m.sessionLog[1],
            "donorcheck node 4: session start, caller \"Eve^G^? Doe^[[2J\", "
            "level 30, board \"Board^[[31m 2\"");
  const std::string end =
      "donorcheck node 4: session end, caller \"Eve^G^? Doe^[[2J\", level 30, donor, normal, ";
  EXPECT_EQ(m.sessionLog[2].substr(0, end.size()), end);
}

// How the caller's character set was chosen closes the start line, its text made
// visible as the names are.
TEST_F(SessionLogTest, StartLineEndsWithTheCharacterSetsReason) {
  Write("KELVANE.CFG", "B\r\nS\r\nDOOR32.SYS\r\n0\r\n");
  Write("DOOR32.SYS", "2\r\n5\r\n38400\r\nBoard\r\n1\r\nPat\r\n\r\n30\r\n60\r\n1\r\n1\r\n");
  sim::Machine m;
  m.callerCharset = "UTF-8: the telnet terminal type \"x\x1b[2J\"";
  m.CallerSends(0, "xy");
  sim::Result r = sim::Run(m, DonorCheckMain);
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_EQ(m.sessionLog.size(), 3u);
  EXPECT_EQ(m.sessionLog[1],
            "donorcheck node 1: session start, caller \"Pat\", level 30, board \"Board\", "
            "UTF-8: the telnet terminal type \"x^[[2J\"");
}

// A link that cannot be opened still has its line before the end line.
TEST_F(SessionLogTest, LinkLineWhenTheLinkFails) {
  Write("KELVANE.CFG", "B\r\nS\r\nDOOR32.SYS\r\n0\r\n");
  Write("DOOR32.SYS", "2\r\n9\r\n0\r\nBoard\r\n1\r\nPat\r\n\r\n30\r\n60\r\n1\r\n1\r\n");
  sim::Machine m;
  m.fossilPresent = false;
  sim::Result r = sim::Run(m, DonorCheckMain);
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_EQ(m.sessionLog.size(), 2u);
  EXPECT_EQ(m.sessionLog[0], "donorcheck node 1: link: comm type 2, handle 9");
  EXPECT_NE(m.sessionLog[1].find("fatal message \"You need a FOSSIL DRIVER"), std::string::npos);
}

// A caller who presses no key is put out after the set minutes (five when nothing is
// set), through the time-out's path, with one warning line half a minute before; 0
// leaves him waiting, a key after the warning keeps him, and his time limit applies
// either way. At his own keyboard the sysop keeps no default.
TEST_F(SessionLogTest, InactivityTimeOut) {
  struct Case {
    int32_t idle;  // -1: not set
    int minutes;
    uint64_t secondKeyMs;  // the key at the donors' prompt (the first comes at 90 s)
    const char* end;
    uint64_t fromMs, toMs;  // when the door ended
    bool warned;
    const char* args;
  } cases[] = {
      // Two minutes after the last key, not after the start.
      {2, 60, 0, "time-out (inactivity)", 210000, 212000, true, ""},
      {-1, 60, 0, "time-out (inactivity)", 390000, 392000, true, ""},
      {0, 60, 400000, "normal", 400000, 402000, false, ""},
      {3, 60, 200000, "normal", 200000, 202000, false, ""},
      {2, 60, 190000, "normal", 190000, 192000, true, ""},
      {5, 1, 0, "time-out", 60000, 62000, false, ""},  // the caller's time ran out first
      {-1, 60, 600000, "normal", 600000, 602000, false, "/L"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.idle) + " minutes " + c.args);
    Write("DOOR.SYS", DoorSys("Pat Caller", 30, c.minutes));
    sim::Machine m;
    m.idleMinutes = c.idle;
    m.args = c.args;
    if (*c.args) {
      m.LocalKeys(0, "\r");  // the local log-in's name: the sysop's
      m.LocalKeys(90000, "x");
      if (c.secondKeyMs) m.LocalKeys(c.secondKeyMs, "y");
    } else {
      m.CallerSends(90000, "x");
      if (c.secondKeyMs) m.CallerSends(c.secondKeyMs, "y");
    }
    sim::Result r = sim::Run(m, DonorCheckMain);
    EXPECT_FALSE(r.stalled);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_GE(m.nowMs, c.fromMs);
    EXPECT_LT(m.nowMs, c.toMs);
    ASSERT_FALSE(m.sessionLog.empty());
    EXPECT_NE(m.sessionLog.back().find(std::string(", ") + c.end + ", "), std::string::npos)
        << m.sessionLog.back();
    const bool timedOut = std::string(c.end).rfind("time-out", 0) == 0;
    EXPECT_EQ(sim::ScreenText().find("Your ran outta time!") != std::string::npos, timedOut);
    if (timedOut) {
      EXPECT_EQ(m.sysopLog.back(), "Your ran outta time!");
    }
    const std::string warning =
        "\r\nAre you there? Press a key within 30 seconds or you go back to the BBS.\r\n";
    size_t warnings = 0;
    for (size_t at = m.sent.find(warning); at != std::string::npos;
         at = m.sent.find(warning, at + 1))
      ++warnings;
    EXPECT_EQ(warnings, c.warned ? 1u : 0u) << m.sent;
  }
}

}  // namespace

namespace {

// A name far longer than a log line should carry, with control characters that double
// its length: the line keeps every field, the name is cut with a mark.
TEST_F(SessionLogTest, ALongNameKeepsEveryFieldOfTheLine) {
  std::string name(200, 'N');
  for (size_t i = 0; i < name.size(); i += 3) name[i] = '\x01';
  Write("DOOR.SYS", DoorSys(name, 30, 60));
  sim::Machine m;
  m.CallerSends(0, "xy");
  sim::Result r = sim::Run(m, DonorCheckMain);
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_EQ(m.sessionLog.size(), 2u);
  const std::string& end = m.sessionLog[1];
  EXPECT_NE(end.find("...\", level 30, donor, normal, 0:00:00, by level 30 above 20"),
            std::string::npos)
      << end;
  EXPECT_NE(end.find("caller \"^ANN^ANN"), std::string::npos) << end;
  EXPECT_NE(m.sessionLog[0].find("...\", level 30"), std::string::npos) << m.sessionLog[0];
}

// The list of donors: names compared without regard to case or surrounding blanks; a
// caller on it is a donor whatever the level, and the log says which rule decided (the
// level, when it already makes a donor). Lines end with LF or CR LF; a list that is not a
// regular file is no list.
TEST_F(SessionLogTest, DonorsListAddsDonorsTheLevelDoesNotMake) {
  struct Case {
    const char* what;
    const char* list;  // nullptr: none; "FIFO": a FIFO in its place
    const char* name;
    int level;
    const char* decision;
  } cases[] = {
      {"on the list", "Jo Bloggs\nPat Caller\n", "Pat Caller", 10,
       "donor, normal, 0:00:30, by donors.txt"},
      {"case and blanks", "  \tPAT caller  \r\n", "Pat Caller ", 10,
       "donor, normal, 0:00:30, by donors.txt"},
      {"not on it", "Jo Bloggs\r\n\r\n", "Pat Caller", 10, "non-donor, normal"},
      {"a part of a name", "Pat\n", "Pat Caller", 10, "non-donor, normal"},
      {"no list, a donor's level", nullptr, "Pat Caller", 30, "by level 30 above 20"},
      {"on the list and a donor's level", "Pat Caller\n", "Pat Caller", 30, "by level 30 above 20"},
      {"a FIFO", "FIFO", "Pat Caller", 10, "non-donor, normal"},
      {"a link to a list", "LINK", "Pat Caller", 10, "non-donor, normal"},
      {"over 1 MiB", "HUGE", "Pat Caller", 10, "non-donor, normal"},
      {"a byte-order mark", "\xEF\xBB\xBFPat Caller\r\n", "Pat Caller", 10, "by donors.txt"},
      {"a ^Z before the name", "Jo\r\n\x1a\r\nPat Caller\r\n", "Pat Caller", 10, "by donors.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink("donors.txt");
    const std::string list = c.list ? c.list : "";
    if (list == "FIFO") {
      ASSERT_EQ(mkfifo("donors.txt", 0600), 0);
    } else if (list == "LINK") {
      Write("elsewhere.txt", "Pat Caller\n");
      ASSERT_EQ(symlink("elsewhere.txt", "donors.txt"), 0);
    } else if (list == "HUGE") {
      Write("donors.txt", "Pat Caller\n" + std::string(1024 * 1024, ' '));
    } else if (c.list) {
      Write("donors.txt", c.list);
    }
    Write("DOOR.SYS", DoorSys(c.name, c.level, 60));
    sim::Machine m;
    m.CallerSends(0, "x");
    m.CallerSends(30000, "y");
    sim::Result r = sim::Run(m, DonorCheckMain);
    EXPECT_FALSE(r.stalled);
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_FALSE(m.sessionLog.empty());
    EXPECT_NE(m.sessionLog.back().find(c.decision), std::string::npos) << m.sessionLog.back();
    // A list the door does not use is told of.
    if (list == "LINK" || list == "HUGE") {
      EXPECT_EQ(m.sysopLog.size(), 1u);
    }
  }
}

// DOOR32.SYS gives a real name and an alias: the list may name either; the real name is
// the one the door shows and logs.
TEST_F(SessionLogTest, DonorsListNamesTheRealNameOrTheAlias) {
  struct Case {
    const char* list;
    const char* realName;
    const char* decision;
  } cases[] = {
      {"Mira Quenby\n", "Mira Quenby", "by donors.txt"},
      {"MQ42\n", "Mira Quenby", "by donors.txt"},
      {"mq42\n", "", "by donors.txt"},  // no real name: the alias is the name
      {"Someone Else\n", "Mira Quenby", "non-donor, normal"},
  };
  Write("KELVANE.CFG", "B\r\nS\r\nDOOR32.SYS\r\n0\r\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + c.realName);
    Write("donors.txt", c.list);
    Write("DOOR32.SYS", std::string("2\r\n5\r\n38400\r\nBoard\r\n1\r\n") + c.realName +
                            "\r\nmq42\r\n10\r\n60\r\n1\r\n1\r\n");
    sim::Machine m;
    m.CallerSends(0, "x");
    m.CallerSends(30000, "y");
    sim::Result r = sim::Run(m, DonorCheckMain);
    EXPECT_FALSE(r.stalled);
    ASSERT_FALSE(m.sessionLog.empty());
    const std::string& end = m.sessionLog.back();
    EXPECT_NE(end.find(c.decision), std::string::npos) << end;
    EXPECT_NE(end.find(*c.realName ? "caller \"Mira Quenby\"" : "caller \"mq42\""),
              std::string::npos)
        << end;
  }
  unlink("donors.txt");
}

// A drop file cut short is read as the design says (the missing lines as empty), and the
// log says how many lines it had.
TEST_F(SessionLogTest, AShortDropFileSaysHowManyLinesItHad) {
  Write("KELVANE.CFG", "B\r\nS\r\nDOOR32.SYS\r\n0\r\n");
  Write("DOOR32.SYS", "2\r\n5\r\n");
  sim::Machine m;
  sim::Run(m, DonorCheckMain);
  const std::string want =
      "DOOR32.SYS in " + dir_.string() +
      " has only 2 of the 11 lines the door reads: the missing ones read as empty";
  ASSERT_FALSE(m.sysopLog.empty());
  EXPECT_EQ(m.sysopLog.front(), want);

  Write("KELVANE.CFG", "B\r\nS\r\nDOOR.SYS\r\n0\r\n");
  Write("DOOR.SYS", DoorSys("Pat Caller", 30, 60));
  sim::Machine whole;
  whole.CallerSends(0, "xy");
  sim::Run(whole, DonorCheckMain);
  for (const std::string& line : whole.sysopLog)
    EXPECT_EQ(line.find("has only"), std::string::npos);
}

}  // namespace
