// Drawing of the console model, read back through an independent terminal emulator
// (libvterm): every cell's character and colours, the cursor, and what the bytes may
// contain.
#include "platform/terminal/render.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/pc/cp437.h"

#ifdef HAVE_VTERM
#include <vterm.h>
#endif

namespace {

constexpr int kCells = kScreenColumns * kScreenRows;

// The expected glyph of a byte, from sources other than the renderer's table: the PC's
// glyphs of the control codes as listed by the PC documentation, and the system's
// iconv for the upper half.
uint32_t ExpectedGlyph(uint8_t ch) {
  static const uint32_t kLow[32] = {
      ' ',    0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9,
      0x2642, 0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7,
      0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC};
  if (ch < 32) return kLow[ch];
  if (ch < 127) return ch;
  if (ch == 127) return 0x2302;
  iconv_t cd = iconv_open("UTF-32LE", "CP437");
  if (cd == reinterpret_cast<iconv_t>(-1)) return 0;
  char in = static_cast<char>(ch);
  uint32_t out = 0;
  char* ip = &in;
  char* op = reinterpret_cast<char*>(&out);
  size_t il = 1, ol = 4;
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  return r == static_cast<size_t>(-1) ? 0 : out;
}

// ANSI palette index of each PC colour: black, blue, green, cyan, red, magenta, brown
// (ANSI yellow), light grey.
constexpr int kAnsiOfPc[8] = {0 /*black*/, 4 /*blue*/, 2 /*green*/, 6 /*cyan*/,
                              1 /*red*/,   5 /*magenta*/, 3 /*yellow*/, 7 /*white*/};

// Checks that the bytes hold only the renderer's own sequences and printable UTF-8:
// every ESC starts a CSI of digits, ';' and '?' ending in H, m, J, l or h; no other
// C0 control, no DEL, no C1 code point, no malformed UTF-8.
std::string Unsafe(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    uint8_t b = static_cast<uint8_t>(s[i]);
    if (b == 0x1b) {
      if (i + 1 >= s.size() || s[i + 1] != '[') return "ESC not starting a CSI at " + std::to_string(i);
      size_t j = i + 2;
      while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == ';' || s[j] == '?')) ++j;
      if (j >= s.size() || !std::strchr("HmJlh", s[j])) return "odd CSI at " + std::to_string(i);
      i = j + 1;
      continue;
    }
    if (b < 0x20 || b == 0x7f) return "control byte " + std::to_string(b) + " at " + std::to_string(i);
    if (b < 0x80) {
      ++i;
      continue;
    }
    int n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return "bad UTF-8 at " + std::to_string(i);
    uint32_t cp = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (int k = 1; k < n; ++k) {
      uint8_t c = static_cast<uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) return "bad UTF-8 at " + std::to_string(i);
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp >= 0x80 && cp < 0xA0) return "C1 control at " + std::to_string(i);
    i += static_cast<size_t>(n);
  }
  return "";
}

TEST(Cp437, GlyphTableMatchesIndependentSources) {
  for (int ch = 0; ch < 256; ++ch) {
    uint32_t want = ExpectedGlyph(static_cast<uint8_t>(ch));
    ASSERT_NE(want, 0u) << "no reference for " << ch;
    EXPECT_EQ(Cp437ToUnicode(static_cast<uint8_t>(ch)), want) << "byte " << ch;
    char utf8[3];
    int n = Cp437Utf8(static_cast<uint8_t>(ch), utf8);
    EXPECT_EQ(Unsafe(std::string(utf8, static_cast<size_t>(n))), "") << "byte " << ch;
  }
  // The way back, for typed characters.
  uint8_t c = 0;
  EXPECT_TRUE(UnicodeToCp437(0x2554, c));
  EXPECT_EQ(c, 0xC9);
  EXPECT_TRUE(UnicodeToCp437('A', c));
  EXPECT_EQ(c, 'A');
  EXPECT_FALSE(UnicodeToCp437(0x263A, c));  // glyph of a control code: no key
  EXPECT_FALSE(UnicodeToCp437(0x20AC, c));
}

// The ASCII forms, judged from the glyphs' Unicode values rather than the table: box
// lines by their direction, shades and blocks by density, letters without accents.
TEST(Cp437, AsciiFormsAreNearestPrintables) {
  for (int ch = 0; ch < 256; ++ch) {
    const char a = Cp437Ascii(static_cast<uint8_t>(ch));
    const uint32_t u = ExpectedGlyph(static_cast<uint8_t>(ch));
    EXPECT_TRUE(a >= 32 && a <= 126) << "byte " << ch;
    if (ch >= 32 && ch < 127) {
      EXPECT_EQ(a, ch);
    }
    if (u >= 0x2500 && u <= 0x257F) {
      const char want = u == 0x2500 ? '-' : u == 0x2550 ? '=' : u == 0x2502 || u == 0x2551 ? '|' : '+';
      EXPECT_EQ(a, want) << "box drawing U+" << std::hex << u;
    }
  }
  const struct {
    uint32_t glyph;
    char ascii;
  } kNamed[] = {{0x2591, '.'}, {0x2592, ':'}, {0x2593, '%'}, {0x2588, '#'}, {0x2584, '_'},
                {0x2580, '"'}, {0x258C, '['}, {0x2590, ']'}, {0x00C7, 'C'}, {0x00E9, 'e'},
                {0x00C4, 'A'}, {0x00F1, 'n'}, {0x00DC, 'U'}, {0x00FF, 'y'}, {0x00A0, ' '},
                {0x0020, ' '}, {0x2665, 'v'}, {0x25BA, '>'}, {0x2191, '^'}};
  for (const auto& n : kNamed) {
    int found = 0;
    for (int ch = 0; ch < 256; ++ch)
      if (ExpectedGlyph(static_cast<uint8_t>(ch)) == n.glyph) {
        ++found;
        EXPECT_EQ(Cp437Ascii(static_cast<uint8_t>(ch)), n.ascii) << "U+" << std::hex << n.glyph;
      }
    EXPECT_GE(found, 1) << "U+" << std::hex << n.glyph;
  }
}

#ifdef HAVE_VTERM

struct Term {
  VTerm* vt;
  VTermScreen* screen;
  bool cursorVisible = true;
  int rows, cols;
  Term(int r, int c) : rows(r), cols(c) {
    vt = vterm_new(r, c);
    vterm_set_utf8(vt, 1);
    screen = vterm_obtain_screen(vt);
    static VTermScreenCallbacks cb{};
    cb.settermprop = [](VTermProp prop, VTermValue* val, void* user) {
      if (prop == VTERM_PROP_CURSORVISIBLE) static_cast<Term*>(user)->cursorVisible = val->boolean;
      return 1;
    };
    vterm_screen_set_callbacks(screen, &cb, this);
    vterm_screen_reset(screen, 1);
  }
  ~Term() { vterm_free(vt); }
  void Feed(const std::string& s) { vterm_input_write(vt, s.data(), s.size()); }
  VTermScreenCell Cell(int col, int row) {
    VTermScreenCell c;
    vterm_screen_get_cell(screen, VTermPos{row, col}, &c);
    return c;
  }
  VTermPos Cursor() {
    VTermPos p;
    vterm_state_get_cursorpos(vterm_obtain_state(vt), &p);
    return p;
  }
};

// Compares every visible cell of the terminal with the model (the first `rows` rows).
void ExpectScreenMatches(Term& t, const uint8_t* cells, int rows = kScreenRows) {
  int mismatches = 0;
  for (int y = 0; y < rows && y < t.rows; ++y) {
    for (int x = 0; x < kScreenColumns && x < t.cols; ++x) {
      const uint8_t ch = cells[(y * kScreenColumns + x) * 2];
      const uint8_t attr = cells[(y * kScreenColumns + x) * 2 + 1];
      VTermScreenCell c = t.Cell(x, y);
      uint32_t want = ExpectedGlyph(ch);
      bool ok = c.chars[0] == want && c.width == 1;
      ok = ok && VTERM_COLOR_IS_INDEXED(&c.fg) && VTERM_COLOR_IS_INDEXED(&c.bg);
      if (ok) {
        int fg = attr & 15, bg = (attr >> 4) & 7;
        int wantFg = kAnsiOfPc[fg & 7] + (fg >= 8 ? 8 : 0);
        ok = c.fg.indexed.idx == wantFg && c.bg.indexed.idx == kAnsiOfPc[bg] &&
             c.attrs.blink == ((attr & 0x80) ? 1u : 0u) && !c.attrs.bold && !c.attrs.reverse;
      }
      if (!ok && ++mismatches <= 5)
        ADD_FAILURE() << "cell " << x + 1 << "," << y + 1 << " byte " << int(ch) << " attr "
                      << int(attr) << ": read back U+" << std::hex << c.chars[0];
    }
  }
  EXPECT_EQ(mismatches, 0);
}

std::vector<uint8_t> AllCodesScreen() {
  std::vector<uint8_t> cells(kCells * 2);
  for (int i = 0; i < kCells; ++i) {
    cells[i * 2] = static_cast<uint8_t>(i);
    cells[i * 2 + 1] = static_cast<uint8_t>(i * 13 + i / 256);  // every attribute in 256 cells
  }
  return cells;
}

TEST(Render, EveryCharacterAndAttributeReadsBack) {
  std::vector<uint8_t> cells = AllCodesScreen();
  RenderState st;
  std::string out;
  ASSERT_TRUE(RenderFrame(st, cells.data(), 17, 9, true, out));
  EXPECT_EQ(Unsafe(out), "");
  Term t(25, 80);
  t.Feed(out);
  ExpectScreenMatches(t, cells.data());
  EXPECT_EQ(t.Cursor().col, 16);
  EXPECT_EQ(t.Cursor().row, 8);
  EXPECT_TRUE(t.cursorVisible);
}

TEST(Render, OnlyChangedCellsAreRedrawnAndUnchangedCostsNothing) {
  std::vector<uint8_t> cells = AllCodesScreen();
  RenderState st;
  std::string out;
  RenderFrame(st, cells.data(), 1, 1, true, out);
  Term t(25, 80);
  t.Feed(out);

  out.clear();
  EXPECT_FALSE(RenderFrame(st, cells.data(), 1, 1, true, out));
  EXPECT_EQ(out, "");

  // Three cells change, one of them in the bottom-right corner, and the cursor moves.
  cells[(5 * 80 + 10) * 2] = 'X';
  cells[(5 * 80 + 11) * 2 + 1] = 0x1E;
  cells[(24 * 80 + 79) * 2] = 0xDB;
  ASSERT_TRUE(RenderFrame(st, cells.data(), 40, 12, true, out));
  EXPECT_LT(out.size(), 100u) << out.size() << " bytes for three cells";
  EXPECT_EQ(Unsafe(out), "");
  t.Feed(out);
  ExpectScreenMatches(t, cells.data());
  EXPECT_EQ(t.Cursor().col, 39);
  EXPECT_EQ(t.Cursor().row, 11);

  // Only the cursor moves: a position, no cells.
  out.clear();
  ASSERT_TRUE(RenderFrame(st, cells.data(), 2, 2, true, out));
  EXPECT_EQ(out, "\x1b[2;2H");

  // A redraw request draws everything again, and still reads back right.
  out.clear();
  RenderInvalidate(st);
  RenderFrame(st, cells.data(), 2, 2, true, out);
  EXPECT_GT(out.size(), 4000u);
  Term fresh(25, 80);
  fresh.Feed(out);
  ExpectScreenMatches(fresh, cells.data());
}

TEST(Render, ContentBytesNeverActAsControls) {
  // Cells holding ESC [ 2 J, CSI (9Bh), BEL, CR, LF, BS, NUL, DEL, and an OSC opener.
  std::vector<uint8_t> cells(kCells * 2);
  for (int i = 0; i < kCells; ++i) {
    cells[i * 2] = ' ';
    cells[i * 2 + 1] = 7;
  }
  const uint8_t nasty[] = {0x1b, '[', '2', 'J', 0x9b, '3', '1', 'm', 0x07, 0x0d, 0x0a, 0x08,
                           0x00, 0x7f, 0x1b, ']', '0', ';', 'x', 0x07, 0x90, 0x9d, 0x18, 0x1a};
  for (size_t i = 0; i < sizeof nasty; ++i) cells[(3 * 80 + 5 + i) * 2] = nasty[i];
  RenderState st;
  std::string out;
  RenderFrame(st, cells.data(), 1, 1, true, out);
  EXPECT_EQ(Unsafe(out), "");
  Term t(25, 80);
  t.Feed(out);
  ExpectScreenMatches(t, cells.data());
  // And as a diff over a screen already drawn.
  for (size_t i = 0; i < sizeof nasty; ++i) cells[(20 * 80 + 50 + i) * 2] = nasty[i];
  out.clear();
  RenderFrame(st, cells.data(), 1, 1, true, out);
  EXPECT_EQ(Unsafe(out), "");
  t.Feed(out);
  ExpectScreenMatches(t, cells.data());
  EXPECT_EQ(t.Cursor().row, 0);
}

// Row `row` of the terminal as ASCII text, trailing blanks dropped.
std::string RowText(Term& t, int row) {
  std::string s;
  for (int x = 0; x < t.cols; ++x) {
    const uint32_t c = t.Cell(x, row).chars[0];
    s += c == 0 ? ' ' : c < 128 ? static_cast<char>(c) : '?';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// A window smaller than 80 x 25 shows what fits above its last row and the note on that
// row; one at least as large shows all 25 rows and no note.
TEST(Render, SmallTerminalsAreClippedAndSaySo) {
  std::vector<uint8_t> cells = AllCodesScreen();
  const std::string note = kRenderSmallNote;
  const int sizes[][2] = {{10, 3}, {1, 1}, {79, 24}, {80, 24}, {79, 30}, {80, 25}, {200, 60}};
  for (const auto& sz : sizes) {
    SCOPED_TRACE(std::to_string(sz[0]) + "x" + std::to_string(sz[1]));
    const bool small = sz[0] < 80 || sz[1] < 25;
    RenderState st;
    RenderSetSize(st, sz[0], sz[1]);
    std::string out;
    RenderFrame(st, cells.data(), 80, 25, true, out);  // cursor off the small screen
    EXPECT_EQ(Unsafe(out), "");
    Term t(sz[1], sz[0]);
    t.Feed(out);
    const int modelRows = small ? std::min(sz[1] - 1, kScreenRows) : kScreenRows;
    ExpectScreenMatches(t, cells.data(), modelRows);
    if (small) {
      EXPECT_EQ(RowText(t, sz[1] - 1), note.substr(0, static_cast<size_t>(sz[0])));
    } else {
      EXPECT_EQ(out.find(note.substr(0, 10)), std::string::npos);
    }
    EXPECT_LT(t.Cursor().col, sz[0]);
    EXPECT_LT(t.Cursor().row, std::max(modelRows, 1));
    // On a larger terminal the area outside the PC screen is blank.
    if (sz[0] > 80) {
      EXPECT_EQ(t.Cell(150, 40).chars[0], 0u);
    }
  }
}

// Changes under the note leave it alone; once the window is large enough the note goes
// and the whole screen shows.
TEST(Render, TheNoteStaysUntilTheWindowGrows) {
  std::vector<uint8_t> cells = AllCodesScreen();
  RenderState st;
  RenderSetSize(st, 60, 20);
  std::string out;
  RenderFrame(st, cells.data(), 1, 1, true, out);
  Term t(20, 60);
  t.Feed(out);
  for (int x = 0; x < 80; ++x) cells[(19 * 80 + x) * 2] = 'Z';  // model row 20: the note's row
  cells[(5 * 80 + 3) * 2] = 'Q';
  out.clear();
  RenderFrame(st, cells.data(), 1, 1, true, out);
  t.Feed(out);
  EXPECT_EQ(RowText(t, 19), std::string(kRenderSmallNote).substr(0, 60));
  ExpectScreenMatches(t, cells.data(), 19);

  RenderSetSize(st, 80, 25);
  out.clear();
  RenderFrame(st, cells.data(), 1, 1, true, out);
  Term big(25, 80);
  big.Feed(out);
  ExpectScreenMatches(big, cells.data());
  EXPECT_EQ(out.find("too small"), std::string::npos);
}

// The ASCII glyph set: only printable ASCII besides the renderer's own sequences, each
// cell the ASCII form of its byte, colours as in UTF-8.
TEST(Render, AsciiGlyphsForATerminalThatIsNotUtf8) {
  std::vector<uint8_t> cells = AllCodesScreen();
  RenderState st;
  RenderSetGlyphs(st, RenderGlyphs::kAscii);
  std::string out;
  RenderFrame(st, cells.data(), 1, 1, true, out);
  EXPECT_EQ(Unsafe(out), "");
  for (char c : out) ASSERT_LT(static_cast<uint8_t>(c), 0x80);
  Term t(25, 80);
  t.Feed(out);
  int mismatches = 0;
  for (int i = 0; i < kCells; ++i) {
    const VTermScreenCell c = t.Cell(i % 80, i / 80);
    if (c.chars[0] != static_cast<uint32_t>(Cp437Ascii(cells[i * 2])) &&
        !(c.chars[0] == 0 && Cp437Ascii(cells[i * 2]) == ' ') && ++mismatches <= 5)
      ADD_FAILURE() << "cell " << i << " byte " << int(cells[i * 2]) << ": U+" << std::hex
                    << c.chars[0];
  }
  EXPECT_EQ(mismatches, 0);
  // Back to UTF-8: everything is drawn again in its glyphs.
  RenderSetGlyphs(st, RenderGlyphs::kUtf8);
  out.clear();
  RenderFrame(st, cells.data(), 1, 1, true, out);
  t.Feed(out);
  ExpectScreenMatches(t, cells.data());
}

TEST(Render, CursorCanBeHidden) {
  std::vector<uint8_t> cells = AllCodesScreen();
  RenderState st;
  std::string out;
  RenderFrame(st, cells.data(), 1, 1, false, out);
  Term t(25, 80);
  t.Feed(out);
  EXPECT_FALSE(t.cursorVisible);
  out.clear();
  RenderFrame(st, cells.data(), 1, 1, true, out);
  t.Feed(out);
  EXPECT_TRUE(t.cursorVisible);
}

#endif  // HAVE_VTERM

}  // namespace
