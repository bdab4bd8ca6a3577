// The sysop's screen as the sysop's terminal is: UTF-8 glyphs where the locale says the
// terminal takes UTF-8, their ASCII forms elsewhere; a window smaller than 80 x 25 shows
// what fits and says on its last row that it is too small, until it grows. The caller's
// bytes are the same in every case.
#include <gtest/gtest.h>

#include "platform/terminal/render.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

bool HasHighBytes(const std::string& s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

// The status line's separators are the PC's middle dot (FAh): U+00B7 in UTF-8, '.' in
// ASCII. The caller gets neither: the status line is the sysop's alone.
TEST(SysopScreen, GlyphsFollowTheLocale) {
  const char* kUtf8Status = " Node #1 \u00b7 John Public";
  const char* kAsciiStatus = " Node #1 . John Public";
  const struct {
    std::vector<std::string> env;
    bool utf8;
  } cases[] = {
      {{}, true},  // the harness's default, LANG=C.UTF-8
      {{"LANG=C"}, false},
      {{"LANG=C.UTF-8", "LC_ALL=POSIX"}, false},
      {{"LANG=C", "LC_CTYPE=C.UTF-8"}, true},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& e : c.env) label += e + " ";
    SCOPED_TRACE(label.empty() ? "(the harness's default)" : label);
    Scratch dir;
    WriteBoard(dir, 20, "John Public", 21);
    DoorOptions o;
    o.env = c.env;
    Door door(dir, o);
    ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
    ASSERT_TRUE(door.WaitSysop(c.utf8 ? kUtf8Status : kAsciiStatus)) << door.Describe();
    EXPECT_EQ(door.sysop().Row(24).find(c.utf8 ? kUtf8Status : kAsciiStatus), 0u)
        << door.sysop().Row(24);
    EXPECT_EQ(HasHighBytes(door.sysopBytes()), c.utf8);
    door.SendCaller("x");
    ASSERT_TRUE(door.WaitCaller("Press A Key For Example Board")) << door.Describe();
    door.SendCaller("x");
    ExitStatus st = door.WaitExit(3000);
    ASSERT_TRUE(st.exited) << door.Describe();
    EXPECT_EQ(st.code, 0);
    EXPECT_EQ(door.callerBytes().find("Node #1"), std::string::npos);
  }
}

TEST(SysopScreen, SmallWindowSaysSoOnItsLastRowUntilItGrows) {
  const std::string note = kRenderSmallNote;
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 21);
  DoorOptions o;
  o.sysopRows = 20;
  o.sysopCols = 60;
  Door door(dir, o);
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  ASSERT_TRUE(door.WaitSysop(note.substr(0, 60))) << door.Describe();
  EXPECT_EQ(door.sysop().Row(19), note.substr(0, 60));
  EXPECT_TRUE(door.sysop().Contains("Press A Key!")) << door.Describe();  // what fits is there

  door.ResizeSysop(25, 80);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    door.Pump(20);
    gone = door.sysop().Row(24).find("Node #") != std::string::npos;
  }
  ASSERT_TRUE(gone) << door.Describe();
  for (int row = 0; row < 25; ++row)
    EXPECT_EQ(door.sysop().Row(row).find("too small"), std::string::npos) << row;

  door.ResizeSysop(24, 80);  // one row short: the note comes back in place of the status line
  ASSERT_TRUE(door.WaitSysop(note)) << door.Describe();
  EXPECT_EQ(door.sysop().Row(23), note);

  door.SendCaller("x");
  ASSERT_TRUE(door.WaitCaller("Press A Key For Example Board")) << door.Describe();
  door.SendCaller("x");
  ExitStatus st = door.WaitExit(3000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(door.callerBytes().find("too small"), std::string::npos);
  EXPECT_EQ(door.log().find("too small"), std::string::npos);
}

}  // namespace
}  // namespace e2e
