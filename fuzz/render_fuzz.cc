// Drawing the console cells on the sysop's terminal. A small terminal emulator here reads
// everything RenderFrame writes and accepts only what the renderer may send: cursor
// positions inside the terminal, SGR colours, cursor show and hide, one clear of the
// screen, and valid UTF-8 glyphs that are not control characters. Any other byte or
// sequence is a finding: it would let something the door shows act on the sysop's
// terminal. After every frame the emulated screen must show every visible cell as its
// CP437 glyph (or its ASCII form, for a terminal that is not UTF-8) in its colours, with
// the cursor where the model has it, however the cells changed between frames and
// whatever size the terminal has; a window smaller than 80 x 25 has the note on its last
// row instead of the screen's row there.
//
// Input: a script of 5-byte steps (kind, a, b, c, d):
//   kind 0-3  set the cell at (a * 256 + b) mod 2000 to character c, attribute d
//   kind 4    fill row a mod 25 from column b mod 80 on with character c, attribute d
//   kind 5    draw a frame with the cursor at column a mod 82, row b mod 27, shown if c odd
//   kind 6    the terminal is now a mod 130 columns by b mod 40 rows (0: unknown, 80 x 25)
//   kind 7    a odd: switch between UTF-8 and ASCII glyphs; a even: the terminal's
//             content is lost (redraw everything)
// A frame is drawn at the end as well.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz/support.h"
#include "platform/pc/cp437.h"
#include "platform/terminal/render.h"

namespace {

constexpr int kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

struct Term {
  int cols = 80, rows = 25;
  struct Cell {
    uint32_t glyph = ' ';
    int attr = -1;  // -1: default colours
  };
  std::vector<Cell> cells = std::vector<Cell>(80 * 25);
  int x = 0, y = 0;
  bool pendingWrap = false;
  bool cursorShown = true;
  int fg = -1, bg = -1;  // PC colours; -1 default
  bool blink = false;

  void Resize(int c, int r) {
    cols = c;
    rows = r;
    cells.assign(static_cast<size_t>(c * r), Cell{});
    x = y = 0;
    pendingWrap = false;
  }

  int Attr() const {
    if (fg < 0 && bg < 0 && !blink) return -1;
    return (fg < 0 ? 7 : fg) | (bg < 0 ? 0 : bg) << 4 | (blink ? 0x80 : 0);
  }

  void Sgr(const std::vector<int>& ps, std::string_view seq) {
    for (int p : ps) {
      if (p == 0) {
        fg = bg = -1;
        blink = false;
      } else if (p == 5) {
        blink = true;
      } else if (p >= 30 && p <= 37) {
        fg = kAnsiToPc[p - 30];
      } else if (p >= 90 && p <= 97) {
        fg = kAnsiToPc[p - 90] + 8;
      } else if (p >= 40 && p <= 47) {
        bg = kAnsiToPc[p - 40];
      } else {
        FUZZ_CHECK(false, "SGR parameter %d in %s", p, fuzz::Show(seq).c_str());
      }
    }
  }

  void Glyph(uint32_t cp) {
    FUZZ_CHECK(cp >= 0x20 && cp != 0x7F && !(cp >= 0x80 && cp < 0xA0), "control character U+%04X drawn", cp);
    FUZZ_CHECK(!pendingWrap, "a glyph written past the right edge (the terminal would wrap)");
    cells[static_cast<size_t>(y * cols + x)] = {cp, Attr()};
    if (x + 1 < cols)
      ++x;
    else
      pendingWrap = true;
  }

  // Consumes the renderer's output.
  void Feed(std::string_view out) {
    size_t i = 0;
    while (i < out.size()) {
      const uint8_t c = static_cast<uint8_t>(out[i]);
      if (c == 0x1B) {
        FUZZ_CHECK(i + 1 < out.size() && out[i + 1] == '[', "ESC not followed by [: %s",
                   fuzz::Show(out.substr(i, 8)).c_str());
        size_t j = i + 2;
        bool priv = j < out.size() && out[j] == '?';
        if (priv) ++j;
        std::vector<int> ps;
        int cur = -1;
        for (; j < out.size() && ((out[j] >= '0' && out[j] <= '9') || out[j] == ';'); ++j) {
          if (out[j] == ';') {
            ps.push_back(cur < 0 ? 0 : cur);
            cur = -1;
          } else {
            cur = (cur < 0 ? 0 : cur) * 10 + (out[j] - '0');
            FUZZ_CHECK(cur < 100000, "huge parameter");
          }
        }
        if (cur >= 0 || !ps.empty()) ps.push_back(cur < 0 ? 0 : cur);
        FUZZ_CHECK(j < out.size(), "unfinished sequence %s", fuzz::Show(out.substr(i)).c_str());
        const char final = out[j];
        std::string_view seq = out.substr(i, j + 1 - i);
        if (priv) {
          FUZZ_CHECK(ps.size() == 1 && ps[0] == 25 && (final == 'h' || final == 'l'), "private sequence %s",
                     fuzz::Show(seq).c_str());
          cursorShown = final == 'h';
        } else if (final == 'H') {
          int row = ps.size() > 0 && ps[0] ? ps[0] : 1, col = ps.size() > 1 && ps[1] ? ps[1] : 1;
          FUZZ_CHECK(ps.size() <= 2 && row <= rows && col <= cols, "cursor move %s outside a %dx%d terminal",
                     fuzz::Show(seq).c_str(), cols, rows);
          x = col - 1;
          y = row - 1;
          pendingWrap = false;
        } else if (final == 'm') {
          Sgr(ps.empty() ? std::vector<int>{0} : ps, seq);
        } else if (final == 'J') {
          FUZZ_CHECK(ps.size() == 1 && ps[0] == 2, "erase %s", fuzz::Show(seq).c_str());
          for (Cell& cell : cells) cell = {' ', Attr()};
        } else {
          FUZZ_CHECK(false, "sequence %s", fuzz::Show(seq).c_str());
        }
        i = j + 1;
        continue;
      }
      // UTF-8: one glyph, shortest form, no surrogates.
      uint32_t cp;
      size_t len;
      if (c < 0x80) {
        cp = c;
        len = 1;
      } else if (c >= 0xC2 && c < 0xE0) {
        cp = c & 0x1F;
        len = 2;
      } else if (c >= 0xE0 && c < 0xF0) {
        cp = c & 0x0F;
        len = 3;
      } else {
        FUZZ_CHECK(false, "byte %02X cannot start a glyph", c);
      }
      FUZZ_CHECK(i + len <= out.size(), "glyph cut short");
      for (size_t k = 1; k < len; ++k) {
        const uint8_t b = static_cast<uint8_t>(out[i + k]);
        FUZZ_CHECK((b & 0xC0) == 0x80, "bad continuation byte %02X", b);
        cp = cp << 6 | (b & 0x3F);
      }
      FUZZ_CHECK(len != 3 || (cp >= 0x800 && !(cp >= 0xD800 && cp < 0xE000)), "bad three-byte form U+%04X", cp);
      Glyph(cp);
      i += len;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint8_t cells[kScreenColumns * kScreenRows * 2];
  for (int i = 0; i < kScreenColumns * kScreenRows; ++i) {
    cells[i * 2] = ' ';
    cells[i * 2 + 1] = 7;
  }
  RenderState st;
  Term term;
  int cursorColumn = 1, cursorRow = 1;
  bool cursorVisible = true;
  bool ascii = false;  // the glyph set for a terminal that is not UTF-8

  auto frame = [&] {
    std::string out;
    const bool wrote = RenderFrame(st, cells, cursorColumn, cursorRow, cursorVisible, out);
    FUZZ_CHECK(wrote == !out.empty(), "RenderFrame said %d with %zu bytes", wrote, out.size());
    term.Feed(out);
    // A window smaller than the screen keeps its last row for the note.
    const bool small = term.cols < kScreenColumns || term.rows < kScreenRows;
    const int w = std::min(term.cols, kScreenColumns);
    const int h = small ? std::min(term.rows - 1, kScreenRows) : kScreenRows;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const uint8_t* c = cells + (y * kScreenColumns + x) * 2;
        const Term::Cell& t = term.cells[static_cast<size_t>(y * term.cols + x)];
        const uint32_t want = ascii ? static_cast<uint32_t>(Cp437Ascii(c[0])) : Cp437ToUnicode(c[0]);
        FUZZ_CHECK(t.glyph == want && t.attr == c[1],
                   "cell %d,%d shows U+%04X in %d, the model holds %02X in %02X", x + 1, y + 1, t.glyph,
                   t.attr, c[0], c[1]);
      }
    if (small) {
      for (int x = 0; x < term.cols && kRenderSmallNote[x]; ++x)
        FUZZ_CHECK(term.cells[static_cast<size_t>((term.rows - 1) * term.cols + x)].glyph ==
                       static_cast<uint8_t>(kRenderSmallNote[x]),
                   "the note's column %d on a %dx%d window", x + 1, term.cols, term.rows);
    }
    const int cx = std::clamp(cursorColumn, 1, w) - 1;
    const int cy = h > 0 ? std::clamp(cursorRow, 1, h) - 1 : 0;
    FUZZ_CHECK(term.x == cx && term.y == cy && !term.pendingWrap, "cursor at %d,%d, expected %d,%d",
               term.x + 1, term.y + 1, cx + 1, cy + 1);
    FUZZ_CHECK(term.cursorShown == cursorVisible, "cursor %s", term.cursorShown ? "shown" : "hidden");
    // A second frame of the same model draws nothing.
    std::string again;
    FUZZ_CHECK(!RenderFrame(st, cells, cursorColumn, cursorRow, cursorVisible, again) && again.empty(),
               "an unchanged screen drew %s", fuzz::Show(again).c_str());
  };

  for (size_t i = 0; i + 5 <= size; i += 5) {
    const uint8_t kind = data[i] % 8, a = data[i + 1], b = data[i + 2], c = data[i + 3], d = data[i + 4];
    if (kind <= 3) {
      const int at = (a * 256 + b) % (kScreenColumns * kScreenRows);
      cells[at * 2] = c;
      cells[at * 2 + 1] = d;
    } else if (kind == 4) {
      for (int x = b % kScreenColumns; x < kScreenColumns; ++x) {
        cells[((a % kScreenRows) * kScreenColumns + x) * 2] = c;
        cells[((a % kScreenRows) * kScreenColumns + x) * 2 + 1] = d;
      }
    } else if (kind == 5) {
      cursorColumn = a % 82;
      cursorRow = b % 27;
      cursorVisible = c & 1;
      frame();
    } else if (kind == 6) {
      const int cols = a % 130, rows = b % 40;
      RenderSetSize(st, cols, rows);
      if (cols <= 0 || rows <= 0)
        term.Resize(80, 25);
      else
        term.Resize(cols, rows);
    } else if (a & 1) {
      ascii = !ascii;
      RenderSetGlyphs(st, ascii ? RenderGlyphs::kAscii : RenderGlyphs::kUtf8);
    } else {
      RenderInvalidate(st);
    }
  }
  frame();
  return 0;
}
