#include "door/output.h"

#include "door/ansi.h"
#include "door/fossil.h"
#include "door/keys.h"
#include "door/session.h"
#include "platform/pc/console.h"

namespace {

constexpr Text kLineEnd("\r\n");

constexpr Text kFgSequences[16] = {
    "\x1b[0;30m", "\x1b[0;34m", "\x1b[0;32m", "\x1b[0;36m", "\x1b[0;31m", "\x1b[0;35m",
    "\x1b[0;33m", "\x1b[0;37m", "\x1b[1;30m", "\x1b[1;34m", "\x1b[1;32m", "\x1b[1;36m",
    "\x1b[1;31m", "\x1b[1;35m", "\x1b[1;33m", "\x1b[1;37m",
};

constexpr Text kBgSequences[8] = {
    "\x1b[40m", "\x1b[44m", "\x1b[42m", "\x1b[46m",
    "\x1b[41m", "\x1b[45m", "\x1b[43m", "\x1b[47m",
};

// Evenly spread numbers for the rainbow; reseeded at every call.
uint32_t gRainbowState = 0;

uint32_t NextRandom() {
  gRainbowState = gRainbowState * 1664525u + 1013904223u;
  return gRainbowState;
}

// 0 .. n-1 from the high bits, which a linear congruential generator spreads best.
uint8_t RandomBelow(uint8_t n) {
  return static_cast<uint8_t>((static_cast<uint64_t>(NextRandom()) * n) >> 32);
}

}  // namespace

void DoorWrite(const Text& text) {
  if (!Session.localMode) FossilSendString(text);
  if (Session.ansiEnabled)
    LocalAnsiWrite(text);
  else
    ConsoleWrite(text);
}

void DoorWriteLn(const Text& text) {
  // The line end goes out after the text rather than joined to it, so that a text of
  // 254 or 255 characters still ends the caller's line.
  if (!Session.localMode) {
    FossilSendString(text);
    FossilSendString(kLineEnd);
  }
  if (Session.ansiEnabled) {
    LocalAnsiWrite(text);
    LocalAnsiWrite(kLineEnd);
  } else {
    ConsoleWriteLn(text);
  }
  ++Session.lineCount;
  if (Session.lineCount == 24) {
    if (Session.autoPause) PagePause();
    Session.lineCount = 1;
  }
}

void DoorNewLine() { DoorWriteLn(Text()); }

void DoorWriteRainbow(const Text& text) {
  TimeOfDay t = GetTimeOfDay();
  gRainbowState = ((static_cast<uint32_t>(t.hour) * 60 + t.minute) * 60 + t.second) * 100 +
                  t.hundredths;
  Text one = Text::Char(0);
  for (int i = 0; i < text.len; ++i) {
    SetFg(static_cast<uint8_t>(RandomBelow(14) + 1));
    one.s[0] = text.s[i];
    DoorWrite(one);
  }
}

void DoorClearScreen() {
  if (!Session.ansiEnabled) {
    DoorNewLine();
    return;
  }
  if (!Session.localMode) {
    // The PC's driver homes the cursor on a clear; a VT-style terminal leaves it where it
    // was, so the home is sent as well.
    static constexpr Text kClear("\x1b[2J\x1b[H");
    FossilSendString(kClear);
  }
  ConsoleClear();
  Session.lineCount = 1;
}

void DoorClearEol() {
  if (!Session.localMode && Session.ansiEnabled) {
    static constexpr Text kClearEol("\x1b[K");
    FossilSendString(kClearEol);
  }
  ConsoleClearEol();
}

void SetFg(uint8_t colour) {
  if (!Session.ansiEnabled) return;
  ConsoleSetFg(colour);
  Session.currentFg = colour;
  // A colour outside the table changes the local screen only: there is no sequence for it.
  if (!Session.localMode && colour < 16) FossilSendString(kFgSequences[colour]);
}

void SetBg(uint8_t colour) {
  if (!Session.ansiEnabled) return;
  ConsoleSetBg(colour);
  Session.currentBg = colour;
  if (!Session.localMode && colour < 8) FossilSendString(kBgSequences[colour]);
}

void SetColors(uint8_t fg, uint8_t bg) {
  SetFg(fg);
  SetBg(bg);
}
