#include "door/display.h"

#include "door/keys.h"
#include "door/output.h"
#include "door/pipe.h"
#include "door/session.h"
#include "platform/pc/console.h"
#include "platform/pc/files.h"
#include "platform/pc/host.h"

namespace {

constexpr uint8_t kCtrlZ = 26;
constexpr uint8_t kBackspace = 8;

constexpr Text kDefaultMorePrompt("|09More? |07[|10Y|07/|03n|07]");

// The file being shown. Process-wide, so that a program end in the middle of a display
// (a lost carrier at the More prompt) leaves its buffer reachable; the next open
// closes whatever is left.
TextFile gScreenFile;

bool HasDot(const Text& name) {
  for (int i = 0; i < name.len; ++i)
    if (name[i] == '.') return true;
  return false;
}

// Picks the form of the screen file that suits the caller's terminal, falling back to
// simpler forms; `shown` is the name the missing-file message gives, the caller's own
// form. Modes without a form of their own (4, 6 and above) are treated like ANSI.
void ResolveName(const Text& name, Text& open, Text& shown) {
  if (HasDot(name)) {
    open = name;
    shown = name;
    return;
  }
  const Text asc = name + ".asc";
  switch (Session.graphicsMode) {
    case 0:
    case 1:
    case 2:
      open = asc;
      shown = asc;
      return;
    case 5: {
      const Text rip = name + ".rip";
      const Text ans = name + ".ans";
      shown = rip;
      open = FileExists(rip) ? rip : FileExists(ans) ? ans : asc;
      return;
    }
    default: {
      const Text ans = name + ".ans";
      shown = ans;
      open = FileExists(ans) ? ans : asc;
      return;
    }
  }
}

void WriteRun(Text& run) {
  if (run.len == 0) return;
  DoorWrite(run);
  run.len = 0;
}

// Shows the More prompt and waits for a key; the key is given back in `key`. Answers
// whether the caller asked to stop.
bool MorePrompt(uint8_t& key) {
  DoorNewLine();
  const bool custom = !Session.morePrompt.Empty();
  WritePipe(custom ? Session.morePrompt : kDefaultMorePrompt);
  GetKey(key);
  const int erase = custom ? VisibleLength(Session.morePrompt) : 12;
  const Text bs = Text::Char(kBackspace);
  for (int i = 0; i < erase; ++i) DoorWrite(bs);
  ConsoleClearEol();
  return key == 'N' || key == 'n';
}

}  // namespace

bool FileExists(const Text& name) {
  TextFile f;
  if (FileOpenRead(f, name) != kDosOk) return false;
  IoCheck(FileClose(f));
  return true;
}

void DisplayFile(const Text& name, bool paging) {
  const bool savedAnsi = Session.ansiEnabled;
  Session.ansiEnabled = true;
  const uint8_t savedFg = Session.currentFg;
  const uint8_t savedBg = Session.currentBg;
  uint16_t lines = 0;

  Text open, shown;
  ResolveName(name, open, shown);
  if (FileOpenRead(gScreenFile, open) != kDosOk) {
    WritePipeLn("|12File: |11" + shown + " |12Missing! Please tell the SysOp.");
  } else {
    // The characters go out in runs, each one DoorWrite: the caller gets them one
    // driver call per character as before, and the local interpreter takes the run at
    // once. A run ends wherever writing its characters one by one could differ: before
    // the file is read again (an error there ends the program), before the More prompt,
    // and after an "n", whose cursor-position request the interpreter answers to the
    // caller at once.
    Text run;
    for (;;) {
      uint8_t ch;
      if (gScreenFile.pos < gScreenFile.end) {  // straight from the file's buffer
        ch = static_cast<uint8_t>(gScreenFile.buf[gScreenFile.pos++]);
      } else {
        WriteRun(run);
        HostDisplayProgress();  // once per buffer: the sysop's screen, stop requests
        bool ok;
        IoCheck(FileReadByte(gScreenFile, ch, ok));
        if (!ok) break;
      }
      if (ch == kCtrlZ) break;  // the DOS end of text: trailers (SAUCE records) never show
      if (ch == '\n') ++lines;
      if (lines == 24 && paging) {
        WriteRun(run);
        lines = 1;
        // The key takes the place of the LF that completed the page.
        if (MorePrompt(ch)) break;
      }
      run.s[run.len++] = static_cast<char>(ch);
      if (run.len == Text::kMax || ch == 'n') WriteRun(run);
    }
    WriteRun(run);
    IoCheck(FileClose(gScreenFile));
  }
  SetColors(savedFg, savedBg);
  Session.ansiEnabled = savedAnsi;
}
