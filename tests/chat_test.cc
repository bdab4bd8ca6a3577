#include <gtest/gtest.h>

#include <string>

#include "door/chat.h"
#include "door/keys.h"
#include "door/session.h"
#include "platform/pc/console.h"
#include "tests/sim/sim.h"
#include "tests/waiting_door.h"

namespace {

void Prepare(sim::Machine& m, bool local, bool ansi) { PrepareWaitingDoor(m, local, ansi); }

// The sysop presses ALT-C while the door waits; the scripted keys follow; a "z" long
// after ends the wait that the chat interrupted.
void ChatInWait(sim::Machine& m) {
  m.LocalExtended(0, sim::kAltC);
  m.LocalKeys(60000, "z");
  uint8_t key = 0;
  GetKey(key);
  EXPECT_EQ(key, 'z');
  EXPECT_FALSE(Session.inChat);
  EXPECT_FALSE(Session.chatExitRequested);
}

// What the caller received after the opening banner.
std::string SentAfterBanner(const sim::Machine& m) {
  size_t at = m.sent.find("quits");
  if (at != std::string::npos) at = m.sent.find("]\r\n", at);
  return at == std::string::npos ? "(no banner) " + m.sent : m.sent.substr(at + 3);
}

// The rows from the banner's row on, trailing blanks cut.
std::string RowsAfterBanner() {
  std::string screen = sim::ScreenText();
  size_t at = screen.find("quits]\n");
  return at == std::string::npos ? "(no banner) " + screen : screen.substr(at + 7);
}

const std::string kClosing = "Chat with ya later..\r\n";

TEST(SysopChatTest, EchoesToTheCaller) {
  struct Case {
    const char* name;
    std::string keys;
    std::string sent;
  } cases[] = {
      {"plain keys", "hello", "hello\r\n" + kClosing},
      {"BS rubs out on both screens", "abc\bd", "abc\b \bd\r\n" + kClosing},
      {"BS with nothing typed", "\b", "\b \b" + kClosing},
      {"CR gets its LF", "ab\rcd", "ab\r\ncd\r\n" + kClosing},
      {"ended right after CR", "ab\r", "ab\r\n" + kClosing},
      {"ended right after a space", "ab ", "ab " + kClosing},
      {"LF is an ordinary character", "ab\n", "ab\n\r\n" + kClosing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Machine m;
    sim::Attach(m);
    Prepare(m, false, false);
    m.LocalKeys(10, c.keys + "\x1b");
    ChatInWait(m);
    EXPECT_EQ(SentAfterBanner(m), c.sent);
    EXPECT_EQ(m.sent.substr(0, 3), "\r\n[");  // ANSI off: no colours at all
  }
}

TEST(SysopChatTest, LocalScreenAfterBsAndCr) {
  sim::Machine m;
  sim::Attach(m);
  Prepare(m, true, true);
  m.LocalKeys(10, "abc\bd\rxy \x1b");
  ChatInWait(m);
  std::string rows = RowsAfterBanner();
  EXPECT_EQ(rows.substr(0, rows.find("..") + 2), "abd\nxy Chat with ya later..");
  EXPECT_TRUE(m.sent.empty());  // local: nothing to the port
  EXPECT_EQ(sim::AttrAt(1, 3) & 0x0F, 9);  // the sysop's colour
  EXPECT_EQ(sim::AttrAt(8, 4) & 0x0F, 13);  // the closing text's
}

TEST(SysopChatTest, ColourChangesOnlyWhenTheSideChanges) {
  sim::Machine m;
  sim::Attach(m);
  Prepare(m, false, true);
  // A pass takes a local key over a caller's, so the sides take turns well apart.
  m.LocalKeys(100, "ab");
  m.LocalExtended(200, sim::kF1);
  m.CallerSends(300, "cd");
  m.LocalKeys(400, "e");
  m.CallerSends(500, "\x1b");  // the caller ends it
  ChatInWait(m);
  EXPECT_EQ(SentAfterBanner(m),
            "\x1b[1;34m" "ab;" "\x1b[1;31m" "cd" "\x1b[1;34m" "e" "\r\n"
            "\x1b[1;35m" "Chat with ya later..\r\n" "\x1b[1;35m");
  EXPECT_EQ(m.sent.substr(0, 7), "\x1b[40m\r\n");
  EXPECT_EQ(sim::ScreenRow(3).substr(0, 6), "ab;cde");
  EXPECT_EQ(sim::AttrAt(1, 3), 0x09);
  EXPECT_EQ(sim::AttrAt(4, 3), 0x0C);
  EXPECT_EQ(sim::AttrAt(6, 3), 0x09);
}

// Most terminals send DEL for Backspace: the caller's DEL rubs out as BS does, on both
// screens and in the word being typed.
TEST(SysopChatTest, CallersDelIsBackspace) {
  sim::Machine m;
  sim::Attach(m);
  Prepare(m, false, false);
  m.CallerSends(100, "abc\x7f" "d\x1b");
  ChatInWait(m);
  EXPECT_EQ(SentAfterBanner(m), "abc\b \bd\r\n" + kClosing);
  std::string rows = RowsAfterBanner();
  EXPECT_EQ(rows.substr(0, rows.find("Chat")), "abd\n");
}

std::string Words(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "aaaaaaaaa ";
  return s;
}

// Words and spaces filling `columns` columns, the last one a space.
std::string Prefix(int columns) {
  std::string s = Words(columns / 10);
  if (columns % 10) s += std::string(columns % 10 - 1, 'b') + " ";
  return s;
}

TEST(SysopChatTest, WordWrapCarriesTheWordToTheNextLine) {
  sim::Machine m;
  sim::Attach(m);
  Prepare(m, false, false);
  // 70 columns of words, then a word that reaches column 79.
  m.LocalKeys(10, Words(7) + "bbbbbbbbcc\x1b");
  ChatInWait(m);
  std::string rubOut;
  for (int i = 0; i < 8; ++i) rubOut += "\b \b";
  EXPECT_EQ(SentAfterBanner(m), Words(7) + "bbbbbbbb" + rubOut + "\r\nbbbbbbbbcc\r\n" + kClosing);
  std::string rows = RowsAfterBanner();
  EXPECT_EQ(rows.substr(0, rows.find("Chat")), Words(6) + "aaaaaaaaa\nbbbbbbbbcc\n");
}

TEST(SysopChatTest, SpaceLandingInColumn79StartsALineErasingNothing) {
  sim::Machine m;
  sim::Attach(m);
  Prepare(m, true, false);
  m.LocalKeys(10, Words(7) + "bbbbbbb c\x1b");
  ChatInWait(m);
  std::string rows = RowsAfterBanner();
  EXPECT_EQ(rows.substr(0, rows.find("Chat")), Words(7) + "bbbbbbb\nc\n");
}

TEST(SysopChatTest, OnlyWordsOfAtMost20CharactersWrap) {
  struct Case {
    int prefix;  // columns of words and spaces before the word
    int length;
    bool wrapped;
  } cases[] = {{58, 20, true}, {57, 21, false}, {52, 30, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << "-letter word");
    sim::Machine m;
    sim::Attach(m);
    Prepare(m, true, false);
    std::string prefix = Prefix(c.prefix);
    std::string word(c.length, 'c');
    m.LocalKeys(10, prefix + word + "\x1b");
    ChatInWait(m);
    std::string rows = RowsAfterBanner();
    std::string text = rows.substr(0, rows.find("Chat"));
    if (c.wrapped) {
      EXPECT_EQ(text, prefix.substr(0, prefix.size() - 1) + "\n" + word + "\n");
    } else {
      // Runs on and is wrapped by the screen itself at column 80.
      std::string expected = prefix + word;
      if (expected.size() >= 80) expected.insert(80, "\n");
      EXPECT_EQ(text, expected + "\n");
    }
  }
}

TEST(SysopChatTest, WrapWithNoSpaceOnTheLineJustStartsANewOne) {
  // Ten TABs take the local cursor to column 80 without a space typed.
  sim::Machine m;
  sim::Attach(m);
  Prepare(m, true, true);
  m.LocalKeys(10, std::string(10, '\t') + "x\x1b");
  ChatInWait(m);
  EXPECT_EQ(RowsAfterBanner().substr(0, 4), "\nx\nC");
}

}  // namespace
