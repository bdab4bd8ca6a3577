#include "door/chat.h"

#include "door/keys.h"
#include "door/output.h"
#include "door/pipe.h"
#include "door/session.h"
#include "platform/pc/console.h"

namespace {

constexpr uint8_t kSysopColour = 9;
constexpr uint8_t kCallerColour = 12;
constexpr uint8_t kEsc = 27;
constexpr uint8_t kBs = 8;
constexpr uint8_t kDel = 127;  // what most terminals send for Backspace
constexpr uint8_t kCr = 13;
constexpr uint8_t kWrapAfter = 78;   // the cursor past this column starts a new line
constexpr int kLongestWrapped = 20;  // longer words are left to the screens' own wrap

}  // namespace

void SysopChat() {
  static constexpr Text kOpening("|01[|09You are now in CHAT, ALT-C quits|01]");
  static constexpr Text kClosing("|13Chat with ya later..");
  static constexpr Text kSpaceBs(" \b");
  static constexpr Text kLf("\n");
  static constexpr Text kRubOut("\b \b");

  SetBg(0);
  DoorNewLine();
  WritePipeLn(kOpening);
  SetFg(kSysopColour);

  bool lastSourceRemote = false;
  uint16_t wrapColumn = 0;
  Text chatWord;

  for (;;) {
    uint8_t ch;
    GetKey(ch);
    if (ch == kEsc || Session.chatExitRequested) break;
    if (ch == kDel) ch = kBs;

    // A colour goes out only when the typing side changes.
    if (Session.lastKeyRemote != lastSourceRemote) {
      SetFg(Session.lastKeyRemote ? kCallerColour : kSysopColour);
      lastSourceRemote = Session.lastKeyRemote;
    }
    DoorWrite(Text::Char(ch));
    if (ch == kBs) {
      DoorWrite(kSpaceBs);
      if (!chatWord.Empty()) --chatWord.len;
    }
    if (ch == kCr) {
      DoorWrite(kLf);
      wrapColumn = 0;
      chatWord = Text();
    }
    if (ch != ' ' && ch != kBs && ch != kCr) chatWord.Append(ch);
    if (ch == ' ') {
      wrapColumn = ConsoleWhereX();
      chatWord = Text();
    }

    if (ConsoleWhereX() > kWrapAfter && chatWord.Length() <= kLongestWrapped) {
      if (wrapColumn == 0) {
        DoorNewLine();
        chatWord = Text();
      } else {
        // Take the word being typed off this line and start the next one with it.
        while (ConsoleWhereX() > wrapColumn) DoorWrite(kRubOut);
        DoorNewLine();
        DoorWrite(chatWord);
      }
    }
    if (Session.chatExitRequested) break;
  }

  Session.chatExitRequested = false;
  if (!chatWord.Empty()) DoorNewLine();
  WritePipeLn(kClosing);
  SetFg(Session.currentFg);
}
