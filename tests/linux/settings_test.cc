// donorcheck.ini and the environment as the Linux side reads them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/consock/console_dir_linux.h"
#include "platform/process/settings_linux.h"

namespace {

std::vector<std::string> gProblems;
void Collect(const std::string& line) { gProblems.push_back(line); }

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "door-ini-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    for (const char* const* n = kSettingNames; *n; ++n) unsetenv(Env(*n).c_str());
    SettingsUseFile();
    SettingsForget();
    gProblems.clear();
    SettingsSetReporter(Collect);
  }
  void TearDown() override {
    SettingsSetReporter(nullptr);
    SettingsForget();
    for (const char* const* n = kSettingNames; *n; ++n) unsetenv(Env(*n).c_str());
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  static std::string Env(const std::string& name) {
    std::string e = "DONORCHECK_";
    for (char c : name) e += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return e;
  }
  static void Ini(const std::string& text) {
    std::ofstream("donorcheck.ini", std::ios::binary) << text;
    // As a sysop's editor leaves it, whatever this run's umask.
    chmod("donorcheck.ini", 0644);
  }
  static std::string Get(const char* name) {
    const SettingValue s = SettingGet(name);
    return s.set ? s.value : "(unset)";
  }
  std::filesystem::path dir_, old_;
};

// Which line holds for which node, and the environment over all of them.
TEST_F(SettingsTest, NodeSectionsAndTheEnvironment) {
  Ini("# comment\r\n"
      "  LOG =  first.log \r\n"
      "log = every.log\n"
      "idle_minutes = 5\n"
      "[node 2]\n"
      "log = two.log\n"
      "[ NODE 3 ]\n"
      "idle_minutes = 7\n"
      "[node 2]\n"
      "idle_minutes = 9\n");
  struct Case {
    int node;  // 0: not known yet
    const char* log;
    const char* idle;
  } cases[] = {
      {0, "every.log", "5"}, {1, "every.log", "5"}, {2, "two.log", "9"}, {3, "every.log", "7"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    SettingsSetNode(c.node);
    EXPECT_EQ(Get("log"), c.log);
    EXPECT_EQ(Get("idle_minutes"), c.idle);
    EXPECT_EQ(Get("ports"), "(unset)");
  }
  SettingsSetNode(2);
  EXPECT_EQ(SettingGet("log").source, "donorcheck.ini line 6");
  setenv("DONORCHECK_LOG", "env.log", 1);
  EXPECT_EQ(Get("log"), "env.log");
  EXPECT_EQ(SettingGet("log").source, "");
  setenv("DONORCHECK_LOG", "", 1);  // empty: as if not set
  EXPECT_EQ(Get("log"), "two.log");
  EXPECT_TRUE(gProblems.empty());
}

// Lines that cannot be read are told once each, with their line numbers; the lines under
// a section that cannot be read count for no node; the rest of the file still holds.
TEST_F(SettingsTest, LinesThatCannotBeRead) {
  Ini("ports\n"
      "colour = red\n"
      "log = ok.log\n"
      "[node 0]\n"
      "idle_minutes = 1\n"
      "[nodes 2]\n"
      "[node 2\n"
      "[node 2]\n"
      "console = off\n");
  SettingsSetNode(2);
  EXPECT_EQ(Get("log"), "ok.log");
  EXPECT_EQ(Get("idle_minutes"), "(unset)");
  EXPECT_EQ(Get("console"), "off");
  Get("log");
  ASSERT_EQ(gProblems.size(), 5u);
  EXPECT_EQ(gProblems[0].rfind("donorcheck.ini line 1: \"ports\" is not a setting", 0), 0u)
      << gProblems[0];
  EXPECT_EQ(gProblems[1].rfind("donorcheck.ini line 2: \"colour\" is no setting of the door", 0),
            0u);
  EXPECT_EQ(gProblems[2].rfind("donorcheck.ini line 4: \"[node 0]\" is not a section", 0), 0u);
  EXPECT_EQ(gProblems[3].rfind("donorcheck.ini line 6:", 0), 0u);
  EXPECT_EQ(gProblems[4].rfind("donorcheck.ini line 7:", 0), 0u);

  // A problem with a value names the setting, the value and where it stands.
  SettingProblem(SettingGet("log"), "why");
  EXPECT_EQ(gProblems.back(), "setting log=\"ok.log\" (donorcheck.ini line 3): why");
  SettingProblem(SettingGet("log"), "why");  // once
  EXPECT_EQ(gProblems.size(), 6u);
}

// `console` takes the words for on and off in any case; any other value is told to the
// sysop, from the environment or the file alike, and offers no console.
TEST_F(SettingsTest, ConsoleTakesOnlyOnAndOff) {
  struct Case {
    const char* value;
    bool off;
    bool told;
  } cases[] = {
      {"off", true, false},  {"OFF", true, false}, {"Off", true, false},     {" no ", true, false},
      {"0", true, false},    {"on", false, false}, {"Yes", false, false},    {"1", false, false},
      {"maybe", true, true}, {"of", true, true},   {"disabled", true, true},
  };
  for (bool file : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.value) + (file ? " in the file" : " in the environment"));
      SettingsForget();
      gProblems.clear();
      unsetenv("DONORCHECK_CONSOLE");
      if (file)
        Ini(std::string("console = ") + c.value + "\n");
      else
        setenv("DONORCHECK_CONSOLE", c.value, 1);
      EXPECT_EQ(ConsoleSocketsOff(), c.off);
      ASSERT_EQ(gProblems.size(), c.told ? 1u : 0u);
      if (c.told) {
        EXPECT_NE(gProblems[0].find("no console offered"), std::string::npos);
      }
    }
  }
  SettingsForget();
  gProblems.clear();
  std::filesystem::remove("donorcheck.ini");
  unsetenv("DONORCHECK_CONSOLE");
  EXPECT_FALSE(ConsoleSocketsOff());  // not set: offered
  EXPECT_TRUE(gProblems.empty());
}

// Only the door's own file is read: a regular file of one link, not a symbolic link, owned
// by the door's user, root or the directory's owner. Anything else is not read at all
// (none of its lines reaches the log), with one note saying why.
TEST_F(SettingsTest, OnlyTheDoorsOwnFile) {
  const std::string secret = "log = stolen.log\n-----BEGIN PRIVATE KEY-----\n";
  struct Case {
    const char* what;
    const char* why;
  } cases[] = {
      {"fifo", "donorcheck.ini is a FIFO, not a regular file"},
      {"symlink", "donorcheck.ini is a symbolic link"},
      {"hard link", "donorcheck.ini has 2 links, not one"},
      {"foreign owner", "donorcheck.ini is owned by uid 65534, not by the door's user"},
      // The door's own, but a group member (or anyone) could point its log anywhere.
      {"group-writable", "donorcheck.ini may be written by users other than its owner (mode 0664;"},
      {"world-writable", "donorcheck.ini may be written by users other than its owner (mode 0606;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string what = c.what;
    std::filesystem::remove("donorcheck.ini");
    std::filesystem::remove("other");
    std::ofstream("other", std::ios::binary) << secret;
    if (what == "fifo") {
      ASSERT_EQ(mkfifo("donorcheck.ini", 0600), 0);
    } else if (what == "symlink") {
      ASSERT_EQ(symlink("other", "donorcheck.ini"), 0);
    } else if (what == "hard link") {
      ASSERT_EQ(link("other", "donorcheck.ini"), 0);
    } else if (what == "group-writable" || what == "world-writable") {
      Ini(secret);
      ASSERT_EQ(chmod("donorcheck.ini", what == "group-writable" ? 0664 : 0606), 0);
    } else {
      if (geteuid() != 0) {
        std::cout << "foreign owner: skipped, only root can give a file to another user\n";
        continue;
      }
      Ini(secret);
      ASSERT_EQ(chown("donorcheck.ini", 65534, 65534), 0);
    }
    SettingsForget();
    gProblems.clear();
    EXPECT_EQ(Get("log"), "(unset)");
    ASSERT_EQ(gProblems.size(), 1u);
    EXPECT_EQ(gProblems[0].rfind(c.why, 0), 0u) << gProblems[0];
    EXPECT_NE(gProblems[0].find(": not read"), std::string::npos) << gProblems[0];
  }
}

// What editors and sysops put in the file: a byte-order mark before the first line, a
// comment after a value (never part of a file's name), and a line that is not a setting,
// quoted only by its start.
TEST_F(SettingsTest, ByteOrderMarkCommentsAndShortQuotes) {
  Ini("\xEF\xBB\xBFlog = e.log # where the log goes\n"
      "idle_minutes = 5#five\n"
      "console = # nothing but a comment\n"
      "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n");
  EXPECT_EQ(Get("log"), "e.log");
  EXPECT_EQ(Get("idle_minutes"), "5");
  EXPECT_EQ(Get("console"), "");
  ASSERT_EQ(gProblems.size(), 1u);
  EXPECT_EQ(gProblems[0],
            "donorcheck.ini line 4: \"b3BlbnNzaC1rZXkt...\" is not a setting (NAME = VALUE) nor "
            "a comment (# ...)");
}

}  // namespace
