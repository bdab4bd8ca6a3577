#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "door/ansi.h"
#include "door/display.h"
#include "door/session.h"
#include "platform/pc/console.h"
#include "tests/sim/sim.h"

namespace {

const std::string kPrompt =
    "\x1b[1;34mMore? \x1b[0;37m[\x1b[1;32mY\x1b[0;37m/\x1b[0;36mn\x1b[0;37m]";

// A scratch directory (its name holds no dot) for the screen files of one test.
struct ScreenDir {
  std::string path;
  ScreenDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "screensXXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~ScreenDir() { std::filesystem::remove_all(path); }
  std::string Put(const std::string& name, const std::string& content) {
    std::string full = path + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream(full, std::ios::binary) << content;
    return full;
  }
  Text Name(const std::string& base) const { return Text(path + "/" + base); }
};

struct DisplayTest : ::testing::Test {
  sim::Machine m;
  ScreenDir dir;
  void Start(bool ansi = true, bool local = false) {
    m = sim::Machine{};
    sim::Attach(m);
    Ansi.ansiFg = 15;
    Session.ansiEnabled = ansi;
    Session.localMode = local;
    Session.lineCount = 1;
    Session.currentFg = 14;
    Session.currentBg = 0;
    Session.graphicsMode = 3;
    ConsoleWindow(1, 1, 80, 24);
  }
  // The closing colour sequences of a display entered with 14 on 0.
  static std::string Closing() { return "\x1b[1;33m\x1b[40m"; }
};

std::string Lines(int n, const std::string& eol = "\r\n") {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "L" + std::to_string(i) + eol;
  return s;
}

int Count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST_F(DisplayTest, NameResolution) {
  struct Case {
    int mode;
    const char* present;  // extensions present, of "asc ans rip"
    const char* shown;    // marker shown, or the extension the message names
    bool missing;
  };
  const Case cases[] = {
      {0, "asc ans rip", "asc", false}, {1, "asc ans rip", "asc", false},
      {2, "ans", "asc", true},          {1, "ans rip", "asc", true},
      {3, "asc ans rip", "ans", false}, {3, "asc", "asc", false},
      {3, "rip", "ans", true},          {3, "", "ans", true},
      {5, "asc ans rip", "rip", false}, {5, "asc ans", "ans", false},
      {5, "asc", "asc", false},         {5, "", "rip", true},
      {4, "asc ans rip", "ans", false}, {4, "asc", "asc", false},   // 4: as ANSI
      {4, "", "ans", true},             {6, "ans rip", "ans", false},
      {255, "", "ans", true},
  };
  ASSERT_EQ(dir.path.find('.'), std::string::npos) << "the temporary directory's name holds a dot";
  for (const Case& c : cases) {
    ScreenDir d;
    std::string present = c.present;
    for (const char* ext : {"asc", "ans", "rip"})
      if (present.find(ext) != std::string::npos)
        d.Put(std::string("screen.") + ext, std::string("<") + ext + ">");
    Start();
    Session.graphicsMode = static_cast<uint8_t>(c.mode);
    DisplayFile(d.Name("SCREEN"), false);
    std::string label = std::to_string(c.mode) + " [" + present + "]";
    if (c.missing) {
      EXPECT_EQ(m.sent, "\x1b[1;31mFile: \x1b[1;36m" + d.path + "/SCREEN." + c.shown +
                            " \x1b[1;31mMissing! Please tell the SysOp.\r\n" + Closing())
          << label;
    } else {
      EXPECT_EQ(m.sent, std::string("<") + c.shown + ">" + Closing()) << label;
    }
  }
}

TEST_F(DisplayTest, NameWithADotIsUsedUnchanged) {
  dir.Put("appeal.txt", "T");
  dir.Put("appeal.txt.ans", "wrong");
  dir.Put("v1.2/page", "P");
  dir.Put("v1.2/page.ans", "wrong");
  for (int mode : {0, 1, 3, 4, 5, 9}) {
    Start();
    Session.graphicsMode = static_cast<uint8_t>(mode);
    DisplayFile(dir.Name("APPEAL.TXT"), false);
    DisplayFile(dir.Name("v1.2/page"), false);
    DisplayFile(dir.Name("gone.ans"), false);
    EXPECT_EQ(m.sent, "T" + Closing() + "P" + Closing() + "\x1b[1;31mFile: \x1b[1;36m" +
                          dir.path + "/gone.ans \x1b[1;31mMissing! Please tell the SysOp.\r\n" +
                          Closing())
        << mode;
  }
}

TEST_F(DisplayTest, CtrlZEndsTheFile) {
  dir.Put("a.ans", "before\x1a" "SAUCE00 trailer");
  dir.Put("empty.ans", "");
  Start();
  DisplayFile(dir.Name("a.ans"), false);
  EXPECT_EQ(m.sent, "before" + Closing());
  EXPECT_EQ(sim::ScreenRow(1).substr(0, 7), "before ");
  m.sent.clear();
  DisplayFile(dir.Name("empty.ans"), false);
  EXPECT_EQ(m.sent, Closing());
}

TEST_F(DisplayTest, PagingRhythm) {
  struct Case {
    int lfs, prompts;
  };
  const Case cases[] = {{23, 0}, {24, 1}, {46, 1}, {47, 2}, {70, 3}, {100, 4}};
  for (const Case& c : cases) {
    Start();
    m.CallerSends(0, std::string(10, 'y'));
    // CR LF, lone LFs and lone CRs mixed: only the LFs count.
    std::string text;
    for (int i = 1; i <= c.lfs; ++i) text += "L" + std::to_string(i) + (i % 3 ? "\r\n" : "\n\r\r");
    dir.Put("long.asc", text);
    DisplayFile(dir.Name("long.asc"), true);
    EXPECT_EQ(Count(m.sent, kPrompt), c.prompts) << c.lfs;
    // Each prompt comes right after its page's last line, at the 24th LF and then every 23:
    // after the line's CR, if any, and the prompt's own CR LF.
    size_t at = 0;
    for (int p = 0; p < c.prompts; ++p) {
      at = m.sent.find(kPrompt, at + 1);
      const std::string line = "L" + std::to_string(24 + 23 * p);
      EXPECT_EQ(m.sent.rfind(line, at), at - line.size() - ((24 + 23 * p) % 3 ? 3 : 2))
          << c.lfs << " prompt " << p;
    }
    // Without paging there is never a prompt.
    m.sent.clear();
    DisplayFile(dir.Name("long.asc"), false);
    EXPECT_EQ(Count(m.sent, kPrompt), 0);
    EXPECT_EQ(m.sent, text + Closing());
  }
}

TEST_F(DisplayTest, KeyReplacesTheLineFeed) {
  dir.Put("page.asc", Lines(26));
  Start();
  m.CallerSends(0, "Y");
  DisplayFile(dir.Name("page.asc"), true);
  const std::string expected = Lines(23) + "L24\r" + "\r\n" + kPrompt + std::string(12, '\b') +
                               "Y" + "L25\r\nL26\r\n" + Closing();
  EXPECT_EQ(m.sent, expected);
  // Locally the prompt is erased, and the Y stands at the start of the prompt's line.
  // The 24-row window has scrolled three times by the end: L24 on row 21, then the line
  // that began on the prompt's row.
  EXPECT_EQ(sim::ScreenRow(21).substr(0, 4), "L24 ");
  EXPECT_EQ(sim::ScreenRow(22).substr(0, 5), "YL25 ");
  EXPECT_EQ(sim::ScreenRow(23).substr(0, 4), "L26 ");
  EXPECT_EQ(Session.lineCount, 2);  // the prompt's own line end only
}

TEST_F(DisplayTest, EnterOverwritesThePromptLine) {
  dir.Put("page.asc", Lines(30));
  Start(true, true);  // local: the sysop answers
  m.LocalKeys(0, "\r");
  DisplayFile(dir.Name("page.asc"), true);
  EXPECT_EQ(m.sent, "");
  // The prompt line holds L25 only: nothing of the prompt is left.
  bool found = false;
  for (int r = 1; r <= 24; ++r)
    if (sim::ScreenRow(r).substr(0, 4) == "L25 ") {
      found = true;
      EXPECT_EQ(sim::ScreenRow(r), "L25" + std::string(77, ' '));
    }
  EXPECT_TRUE(found);
}

TEST_F(DisplayTest, NoStopsTheDisplay) {
  for (const char* key : {"N", "n"}) {
    dir.Put("page.asc", Lines(60));
    Start();
    m.CallerSends(0, key);
    DisplayFile(dir.Name("page.asc"), true);
    EXPECT_EQ(m.sent, Lines(23) + "L24\r" + "\r\n" + kPrompt + std::string(12, '\b') + Closing())
        << key;
    EXPECT_TRUE(Session.ansiEnabled);
  }
}

std::string gLongFile;

// A caller who hangs up at the More prompt ends the run there (exit code 0), in the
// middle of the file; nothing after the prompt is shown.
TEST_F(DisplayTest, LostCarrierAtTheMorePromptEndsTheRun) {
  gLongFile = dir.Put("long.asc", Lines(60));
  m = sim::Machine{};
  m.CarrierAt(0, false);  // noticed only once the prompt waits
  sim::Result r = sim::Run(m, [] {
    Ansi.ansiFg = 15;
    Session.ansiEnabled = true;
    ConsoleWindow(1, 1, 80, 24);
    DisplayFile(Text(gLongFile), true);
  });
  EXPECT_FALSE(r.stalled);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(m.sent.find(kPrompt), std::string::npos);
  EXPECT_EQ(m.sent.find("L25"), std::string::npos);
}

TEST_F(DisplayTest, CustomMorePrompt) {
  dir.Put("page.asc", Lines(24));
  Start();
  Session.morePrompt = "|14Go on?";
  m.CallerSends(0, "x");
  DisplayFile(dir.Name("page.asc"), true);
  EXPECT_EQ(m.sent, Lines(23) + "L24\r" + "\r\n\x1b[1;33mGo on?" + std::string(6, '\b') + "x" +
                        Closing());  // its visible length, no extra backspace
}

// A cursor-position request in the middle of a long file is answered to the caller right
// after the request, before the characters that follow it.
TEST_F(DisplayTest, CursorReportComesRightAfterItsRequest) {
  const std::string before(150, 'x'), after(400, 'y');
  dir.Put("ask.ans", before + "\x1b[6n" + after);
  Start();
  DisplayFile(dir.Name("ask.ans"), false);
  EXPECT_EQ(m.sent, before + "\x1b[6n\x1b[2;71R" + after + Closing());
  EXPECT_EQ(sim::ScreenRow(7).substr(0, 71), std::string(70, 'y') + " ");
}

TEST_F(DisplayTest, PlainCallerStillGetsAnsi) {
  dir.Put("art.ans", "\x1b[1;31mred\x1b[0m");
  Start(false);
  Session.currentFg = 7;
  DisplayFile(dir.Name("art.ans"), false);
  EXPECT_EQ(m.sent, "\x1b[1;31mred\x1b[0m\x1b[0;37m\x1b[40m");
  EXPECT_EQ(sim::ScreenRow(1).substr(0, 4), "red ");  // interpreted locally
  EXPECT_EQ(sim::AttrAt(1, 1), 12);
  EXPECT_FALSE(Session.ansiEnabled);
  EXPECT_EQ(Session.currentFg, 7);
  EXPECT_EQ(ConsoleAttr(), 7);

  // Also after the missing-file message.
  m.sent.clear();
  DisplayFile(dir.Name("none"), false);
  EXPECT_EQ(m.sent, "\x1b[1;31mFile: \x1b[1;36m" + dir.path +
                        "/none.ans \x1b[1;31mMissing! Please tell the SysOp.\r\n"
                        "\x1b[0;37m\x1b[40m");
  EXPECT_FALSE(Session.ansiEnabled);
  EXPECT_EQ(ConsoleAttr(), 7);
}

TEST_F(DisplayTest, ColoursAreGivenBack) {
  dir.Put("art.ans", "\x1b[1;32;45mgreen");
  Start();
  Session.currentFg = 11;
  Session.currentBg = 1;
  ConsoleSetAttr(11 + 16);
  DisplayFile(dir.Name("art.ans"), false);
  EXPECT_EQ(m.sent, "\x1b[1;32;45mgreen\x1b[1;36m\x1b[44m");
  EXPECT_EQ(sim::AttrAt(1, 1), 10 + 16 * 5);
  EXPECT_EQ(ConsoleAttr(), 11 + 16);
  EXPECT_EQ(Session.currentFg, 11);
  EXPECT_EQ(Session.currentBg, 1);
  EXPECT_TRUE(Session.ansiEnabled);
}

TEST_F(DisplayTest, FileExists) {
  dir.Put("here.asc", "x");
  mkdir((dir.path + "/sub").c_str(), 0755);
  Start();
  EXPECT_TRUE(::FileExists(dir.Name("HERE.ASC")));
  EXPECT_FALSE(::FileExists(dir.Name("there.asc")));
  EXPECT_FALSE(::FileExists(dir.Name("sub")));  // a directory cannot be read as a file
  EXPECT_FALSE(::FileExists(dir.Name("nodir/here.asc")));
}

}  // namespace
