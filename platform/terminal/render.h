// Drawing of the console model (80 x 25 cells of character and attribute) on a terminal:
// the bytes that bring the terminal from what it was last shown to the model. Pure: it
// makes no system call; the terminal layer writes what it gives.
//
// Its output holds only its own control sequences (cursor position, SGR colours, cursor
// visibility, one clear) and the glyphs of the cells, in UTF-8 or, for a terminal whose
// character set is not UTF-8, their nearest ASCII forms (cp437.h), so no byte of a cell
// can act as a control on the terminal. Only changed cells are redrawn; an unchanged
// screen costs one comparison of the cells.
//
// A terminal smaller than 80 x 25 shows what fits of the screen above its last row, and on
// that row a note that the window is too small; the note goes once the window is large
// enough. It is the renderer's own: the console model never holds it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/pc/console.h"

enum class RenderGlyphs : uint8_t { kUtf8, kAscii };

struct RenderState {
  uint8_t drawn[kScreenColumns * kScreenRows * 2];  // what the terminal shows
  bool valid = false;        // false: redraw everything next time
  int columns = kScreenColumns, rows = kScreenRows;  // the terminal's size
  int termX = -1, termY = -1;  // terminal cursor, 0-based; -1 when not known
  int termAttr = -1;           // attribute the terminal draws in; -1 when not known
  int cursorX = -1, cursorY = -1;  // where the model's cursor was last placed
  bool cursorShown = false;
  RenderGlyphs glyphs = RenderGlyphs::kUtf8;
};

// The terminal's size changed (or was first learnt): clip to it and redraw everything.
// Sizes of 0 or less mean "unknown" and count as 80 x 25.
void RenderSetSize(RenderState& st, int columns, int rows);
// How the glyphs are written from now on (a redraw follows).
void RenderSetGlyphs(RenderState& st, RenderGlyphs glyphs);
// The terminal's content is unknown (start, redraw request): redraw everything.
void RenderInvalidate(RenderState& st);

// Appends to `out` what draws `cells` (ScreenBuffer layout) and places the cursor at
// column, row (1-based screen coordinates; kept inside the rows shown), shown or hidden.
// Returns true when it appended anything.
bool RenderFrame(RenderState& st, const uint8_t* cells, int cursorColumn, int cursorRow,
                 bool cursorVisible, std::string& out);

// SGR sequence for a PC attribute: foreground 0-15 (8-15 as the bright colours 90-97),
// background 0-7, blink bit 7 as SGR 5. Appended to `out`.
void RenderAppendAttr(uint8_t attr, std::string& out);

// The note on the last row of a terminal smaller than the PC screen (cut to its width).
constexpr char kRenderSmallNote[] = "Window too small: the door's screen needs 80x25";
