/*
 * Text output goes through PutChar, which fills the cell under the cursor and then moves on,
 * wrapping or scrolling inside the window; input passes through a byte ring that the host fills
 * and the read calls drain. Both work on one shared state, gCon. A break is only recorded when it
 * is signalled and takes effect at the next call that checks for it. Setting a window homes the
 * cursor, so a position must be set after the window.
 */
#include "platform/pc/console.h"

#include <cstring>

#include "platform/pc/exit.h"

namespace {

struct Console {
  uint8_t cells[kScreenColumns * kScreenRows * 2];
  // Both corners are inclusive, and the cursor stays inside them; the column and row arithmetic
  // below relies on that.
  uint8_t x1 = 1, y1 = 1, x2 = kScreenColumns, y2 = kScreenRows;  // window, screen coords
  uint8_t cx = 1, cy = 1;                                          // cursor, screen coords
  uint8_t attr = 7;
  // A ring of 256 slots, so that the uint8_t head wraps by itself; at most 255 are filled, which
  // keeps the count within a byte too.
  uint8_t keys[256];
  uint8_t keyHead = 0, keyCount = 0;
  bool breakPending = false;
  bool keyboardGone = false;
};

Console gCon;
// Set by the linked platform before main (see console.h); kept apart from gCon, which a
// reset clears.
constinit ConsoleHost gHost{};

void InitCells() {
  for (int i = 0; i < kScreenColumns * kScreenRows; ++i) {
    gCon.cells[i * 2] = ' ';
    gCon.cells[i * 2 + 1] = 7;
  }
}

struct ConsoleInit {
  ConsoleInit() { InitCells(); }
} gConsoleInit;

// Callers keep the 1-based coordinates in range. Column 3, row 2 gives (1 * 80 + 2) * 2, byte 164.
uint8_t* Cell(int column, int row) {
  return &gCon.cells[((row - 1) * kScreenColumns + (column - 1)) * 2];
}

// Blanks `cells` cells from `p` on. The attribute is read once: the cells' byte stores
// could otherwise alias it, and a clear of the screen would read it 2,000 times.
void BlankCells(uint8_t* p, int cells) {
  const uint8_t attr = gCon.attr;
  for (int i = 0; i < cells; ++i) {
    p[2 * i] = ' ';
    p[2 * i + 1] = attr;
  }
}

void BlankRow(int row, int from, int to) {
  if (from <= to) BlankCells(Cell(from, row), to - from + 1);
}

void ScrollUp() {
  if (gCon.x1 == 1 && gCon.x2 == kScreenColumns) {
    // Full-width rows lie one after another: one move for the whole window.
    std::memmove(Cell(1, gCon.y1), Cell(1, gCon.y1 + 1),
                 static_cast<size_t>(gCon.y2 - gCon.y1) * kScreenColumns * 2);
  } else {
    for (int r = gCon.y1; r < gCon.y2; ++r)
      std::memmove(Cell(gCon.x1, r), Cell(gCon.x1, r + 1),
                   static_cast<size_t>(gCon.x2 - gCon.x1 + 1) * 2);
  }
  BlankRow(gCon.y2, gCon.x1, gCon.x2);
}

void LineFeed() {
  if (gCon.cy < gCon.y2)
    ++gCon.cy;
  else
    ScrollUp();
}

void CheckBreak();

// The wrap happens as soon as the last column is filled, not at the next character, so a glyph put
// in the window's bottom right cell scrolls at once. Codes below 13 without a case of their own
// are drawn as glyphs.
void PutChar(uint8_t ch) {
  if (ch <= 13) {  // most characters are glyphs: one test keeps them on the short path
    switch (ch) {
      case 13:
        gCon.cx = gCon.x1;
        return;
      case 10:
        LineFeed();
        return;
      case 8:
        if (gCon.cx > gCon.x1) --gCon.cx;
        return;
      case 7:
        if (gHost.bell) gHost.bell();
        return;
      default:
        break;
    }
  }
  uint8_t* p = Cell(gCon.cx, gCon.cy);
  p[0] = ch;
  p[1] = gCon.attr;
  if (gCon.cx < gCon.x2) {
    ++gCon.cx;
  } else {
    gCon.cx = gCon.x1;
    LineFeed();
  }
}

void CheckBreak() {
  if (!gCon.breakPending) return;
  // Cleared before the halt, so that exit handlers can write to the console without starting
  // another halt from here.
  gCon.breakPending = false;
  for (uint8_t c : {uint8_t('^'), uint8_t('C'), uint8_t(13), uint8_t(10)}) PutChar(c);
  ProgramHalt(255);
}

}  // namespace

void ConsoleWindow(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2) {
  if (x1 > x2 || y1 > y2 || x1 < 1 || y1 < 1 || x2 > kScreenColumns || y2 > kScreenRows) return;
  gCon.x1 = x1;
  gCon.y1 = y1;
  gCon.x2 = x2;
  gCon.y2 = y2;
  gCon.cx = x1;
  gCon.cy = y1;
}

ConsoleWindowRect ConsoleCurrentWindow() { return {gCon.x1, gCon.y1, gCon.x2, gCon.y2}; }

void ConsoleGotoXY(uint8_t column, uint8_t row) {
  if (column < 1 || row < 1) return;
  // Worked out in int: column 250 in a window starting at 10 gives 259, which a byte would turn
  // into 3 and let past the check.
  int x = gCon.x1 + column - 1;
  int y = gCon.y1 + row - 1;
  if (x > gCon.x2 || y > gCon.y2) return;
  gCon.cx = static_cast<uint8_t>(x);
  gCon.cy = static_cast<uint8_t>(y);
}

uint8_t ConsoleWhereX() { return static_cast<uint8_t>(gCon.cx - gCon.x1 + 1); }
uint8_t ConsoleWhereY() { return static_cast<uint8_t>(gCon.cy - gCon.y1 + 1); }

namespace {
uint32_t gClears = 0;
}  // namespace

uint32_t ConsoleClears() { return gClears; }

void ConsoleClear() {
  ++gClears;
  if (gCon.x1 == 1 && gCon.x2 == kScreenColumns)  // full-width rows: one run of cells
    BlankCells(Cell(1, gCon.y1), (gCon.y2 - gCon.y1 + 1) * kScreenColumns);
  else
    for (int r = gCon.y1; r <= gCon.y2; ++r) BlankRow(r, gCon.x1, gCon.x2);
  gCon.cx = gCon.x1;
  gCon.cy = gCon.y1;
}

void ConsoleClearEol() { BlankRow(gCon.cy, gCon.cx, gCon.x2); }

void ConsoleSetFg(uint8_t colour) {
  // Colours from 16 up set the blink bit and lower ones clear it: 20 on attribute 0x17 gives 0x94,
  // with the background kept.
  uint8_t blink = colour >= 16 ? 0x80 : 0;
  gCon.attr = static_cast<uint8_t>((gCon.attr & 0x70) | (colour & 0x0F) | blink);
}

void ConsoleSetBg(uint8_t colour) {
  gCon.attr = static_cast<uint8_t>((gCon.attr & 0x8F) | ((colour & 7) << 4));
}

uint8_t ConsoleAttr() { return gCon.attr; }
void ConsoleSetAttr(uint8_t attr) { gCon.attr = attr; }

void ConsoleWrite(const Text& text) {
  CheckBreak();
  for (int i = 0; i < text.len; ++i) PutChar(text[i]);
}

void ConsoleWrite(uint8_t ch) {
  CheckBreak();
  PutChar(ch);
}

void ConsoleWriteLn(const Text& text) {
  ConsoleWrite(text);
  PutChar(13);
  PutChar(10);
}

void ConsoleWriteLnNote(const Text& text) {
  for (int i = 0; i < text.len; ++i) PutChar(text[i]);
  PutChar(13);
  PutChar(10);
}

bool ConsoleKeyPressed() {
  if (gCon.keyCount == 0) HostPollKeyboard();
  return gCon.keyCount > 0;
}

uint8_t ConsoleReadKey() {
  CheckBreak();
  while (gCon.keyCount == 0) {
    // Keys still queued are handed out first; only an empty queue with nothing to wait for yields
    // Enter, which also lets ConsoleReadLine finish.
    if (gCon.keyboardGone || !gHost.waitKeyboard) return 13;
    gHost.waitKeyboard();
    CheckBreak();
  }
  uint8_t ch = gCon.keys[gCon.keyHead++];
  --gCon.keyCount;
  return ch;
}

Text ConsoleReadLine() {
  Text line;
  for (;;) {
    uint8_t ch = ConsoleReadKey();
    if (ch == 13) {
      PutChar(13);
      PutChar(10);
      return line;
    }
    if (ch == 0) {  // extended key: drop its scan code
      if (gCon.keyCount > 0) ConsoleReadKey();
      continue;
    }
    if (ch == 8) {
      if (line.len > 0) {
        --line.len;
        // Code 8 only moves the cursor, so a blank is written over the character and the cursor
        // steps back again.
        for (uint8_t c : {uint8_t(8), uint8_t(' '), uint8_t(8)}) PutChar(c);
      }
      continue;
    }
    // A key that does not fit is not echoed either, so the screen and the line agree.
    if (ch < 32 || line.len == Text::kMax) continue;
    line.Append(ch);
    PutChar(ch);
  }
}

void Delay(uint16_t ms) {
  if (gHost.delay) gHost.delay(ms);
}
void Sound(uint16_t hz) {
  if (gHost.sound) gHost.sound(hz);
}
void NoSound() {
  if (gHost.noSound) gHost.noSound();
}
TimeOfDay GetTimeOfDay() { return gHost.timeOfDay ? gHost.timeOfDay() : TimeOfDay{}; }
uint8_t* ScreenBuffer() { return gCon.cells; }
void SetCursorShape(uint8_t first, uint8_t last) {
  if (gHost.cursorShape) gHost.cursorShape(first, last);
}

void ConsoleSetHost(const ConsoleHost& host) { gHost = host; }

void ConsoleQueueKey(uint8_t ch) {
  if (gCon.keyCount == 255) return;  // full, like the BIOS buffer: the key is lost
  // Head 250 with 10 bytes queued makes 260, which the cast wraps to slot 4.
  gCon.keys[static_cast<uint8_t>(gCon.keyHead + gCon.keyCount)] = ch;
  ++gCon.keyCount;
}

void ConsoleQueueExtendedKey(uint8_t scanCode) {
  // Needs room for both bytes: a 0 queued alone would make the next plain key pass for a scan
  // code.
  if (gCon.keyCount >= 254) return;
  ConsoleQueueKey(0);
  ConsoleQueueKey(scanCode);
}

int ConsoleKeyRoom() { return 255 - gCon.keyCount; }

void ConsoleSignalBreak() { gCon.breakPending = true; }
bool ConsoleBreakPending() { return gCon.breakPending; }
void ConsoleCheckBreak() { CheckBreak(); }
void ConsoleKeyboardGone() { gCon.keyboardGone = true; }

void ConsoleReset() {
  // The host's hooks and the count of clears live outside gCon and survive this.
  gCon = Console{};
  InitCells();
}
