/*
 * Appends the escape sequences and glyphs that turn the screen remembered in st.drawn into the
 * given cells. RenderFrame sends cells through DrawCell, which moves the cursor or changes colour
 * only where the tracked termX, termY and termAttr differ. The size, glyph and invalidate calls
 * write nothing: they clear st.valid, which makes the next frame a full one. The state advances as
 * bytes are appended, so it holds only if all of `out` reaches the terminal in order; after a
 * loss, call RenderInvalidate.
 */
#include "platform/terminal/render.h"

#include <cstring>

#include "platform/pc/cp437.h"

namespace {

// PC colour order (blue = 1, red = 4) to ANSI order (red = 1, blue = 4).
constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};
constexpr int kCells = kScreenColumns * kScreenRows;

// Digits are collected lowest first and emitted in reverse; the do-while makes 0 print as "0". v
// must not be negative or exceed eight digits.
void AppendNumber(int v, std::string& out) {
  char buf[8];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n > 0) out += buf[--n];
}

// The sequence counts from 1, row first: x 0, y 4 gives ESC[5;1H. An unknown position (-1) matches
// no cell, so it forces a move.
void MoveTo(RenderState& st, int x, int y, std::string& out) {
  if (st.termX == x && st.termY == y) return;
  out += "\x1b[";
  AppendNumber(y + 1, out);
  out += ';';
  AppendNumber(x + 1, out);
  out += 'H';
  st.termX = x;
  st.termY = y;
}

void DrawCell(RenderState& st, int x, int y, const uint8_t* cell, std::string& out) {
  MoveTo(st, x, y, out);
  if (st.termAttr != cell[1]) {
    RenderAppendAttr(cell[1], out);
    st.termAttr = cell[1];
  }
  if (st.glyphs == RenderGlyphs::kAscii) {
    out += Cp437Ascii(cell[0]);
  } else {
    char glyph[3];
    out.append(glyph, static_cast<size_t>(Cp437Utf8(cell[0], glyph)));
  }
  // At the right edge the terminal may hold the cursor or wrap: position it anew.
  st.termX = x + 1 < st.columns ? x + 1 : -1;
  if (st.termX < 0) st.termY = -1;
}

// The note on the terminal's last row, in white on red, the rest of the row blank.
void DrawSmallNote(RenderState& st, std::string& out) {
  MoveTo(st, 0, st.rows - 1, out);
  RenderAppendAttr(0x4F, out);
  const size_t len = sizeof kRenderSmallNote - 1;
  out.append(kRenderSmallNote, static_cast<size_t>(st.columns) < len ? st.columns : len);
  st.termAttr = 0x4F;
  st.termX = st.termY = -1;  // held at the edge or after the note: placed anew
}

}  // namespace

// The leading 0 resets SGR, so an earlier blink cannot carry over. Attribute 4Fh has foreground 15
// and background 4, giving ESC[0;97;41m.
void RenderAppendAttr(uint8_t attr, std::string& out) {
  int fg = attr & 0x0F;
  int bg = (attr >> 4) & 0x07;
  out += "\x1b[0;";
  AppendNumber(fg < 8 ? 30 + kAnsiColour[fg] : 90 + kAnsiColour[fg - 8], out);
  out += ';';
  AppendNumber(40 + kAnsiColour[bg], out);
  if (attr & 0x80) out += ";5";
  out += 'm';
}

void RenderSetSize(RenderState& st, int columns, int rows) {
  if (columns <= 0 || rows <= 0) {
    columns = kScreenColumns;
    rows = kScreenRows;
  }
  st.columns = columns;
  st.rows = rows;
  st.valid = false;
}

void RenderInvalidate(RenderState& st) { st.valid = false; }

void RenderSetGlyphs(RenderState& st, RenderGlyphs glyphs) {
  st.glyphs = glyphs;
  st.valid = false;
}

bool RenderFrame(RenderState& st, const uint8_t* cells, int cursorColumn, int cursorRow,
                 bool cursorVisible, std::string& out) {
  const int width = st.columns < kScreenColumns ? st.columns : kScreenColumns;
  // A small window keeps its last row for the note.
  const bool small = st.columns < kScreenColumns || st.rows < kScreenRows;
  // A 60 x 40 terminal shows all 25 rows with the note on its row 40; an 80 x 24 one shows 23.
  // With one row the height is 0 and only the note appears.
  const int height = !small ? kScreenRows : st.rows - 1 < kScreenRows ? st.rows - 1 : kScreenRows;
  int cx = cursorColumn - 1, cy = cursorRow - 1;
  if (cx >= width) cx = width - 1;
  if (cy >= height) cy = height - 1;
  // The lower limit comes last because a height of 0 has just made cy -1.
  if (cx < 0) cx = 0;
  if (cy < 0) cy = 0;

  const bool full = !st.valid;
  if (!full && std::memcmp(cells, st.drawn, sizeof st.drawn) == 0 && cx == st.cursorX &&
      cy == st.cursorY && cursorVisible == st.cursorShown)
    return false;

  const size_t start = out.size();
  bool hidden = false;
  // Hides the cursor before the first changed cell, so that it is not seen jumping about. `hidden`
  // also tells the end of the frame to show it again.
  auto hide = [&] {
    if (!hidden && st.cursorShown) out += "\x1b[?25l";
    hidden = true;
  };

  if (full) {
    out += "\x1b[?25l";  // whatever the terminal showed before
    hidden = true;
    // Default colours for the part of a larger terminal outside the 80 x 25 screen.
    out += "\x1b[0m\x1b[H\x1b[2J";
    st.termX = st.termY = 0;
    st.termAttr = -1;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        DrawCell(st, x, y, cells + (y * kScreenColumns + x) * 2, out);
    // Drawn in full frames only: height never passes rows - 1, so later updates leave this row
    // alone.
    if (small) DrawSmallNote(st, out);
  } else {
    for (int y = 0; y < height; ++y) {
      const uint8_t* row = cells + y * kScreenColumns * 2;
      const uint8_t* was = st.drawn + y * kScreenColumns * 2;
      if (std::memcmp(row, was, kScreenColumns * 2) == 0) continue;
      for (int x = 0; x < width; ++x) {
        if (row[x * 2] == was[x * 2] && row[x * 2 + 1] == was[x * 2 + 1]) continue;
        hide();
        DrawCell(st, x, y, row + x * 2, out);
      }
    }
  }
  // Includes cells clipped by a small window. They are not taken as shown later, since a new size
  // clears st.valid.
  std::memcpy(st.drawn, cells, sizeof st.drawn);
  st.valid = true;

  MoveTo(st, cx, cy, out);
  st.cursorX = cx;
  st.cursorY = cy;
  if (cursorVisible && (hidden || !st.cursorShown)) out += "\x1b[?25h";
  if (!cursorVisible && st.cursorShown && !hidden) out += "\x1b[?25l";
  st.cursorShown = cursorVisible;
  // A change only in clipped cells gets this far without appending anything, hence the test of the
  // length.
  return out.size() != start;
}
