// The local screen mirrors the caller's: the bytes the door sends are fed into an
// independent terminal emulator (libvterm), and its screen is compared with the console
// model cell by cell, characters and colours.
//
// Where the door's local interpreter deliberately behaves unlike a standard terminal,
// the emulator is brought to the door's rules in the feed, and each such step is counted:
//  - The door's window is rows 1-24 (row 25 is the status line): the emulator gets the
//    same scroll region, and only rows 1-24 are compared.
//  - The console wraps as soon as column 80 is written; a terminal defers the wrap until
//    the next glyph (so an 80-character line followed by CR LF takes one row there, two
//    here). Every glyph that lands in column 80 is followed by CR LF in the feed.
//  - ESC[2J homes the cursor on the door's screen, as on a DOS ANSI terminal; a VT-style
//    emulator leaves it, so the feed adds ESC[H.
//  - A cursor move (A, B, C, D, H, f) whose target lies outside the window leaves the
//    door's cursor where it is; a terminal stops at the edge. Such a move is left out of
//    the feed.
//  - libvterm has no DOS-style save and restore (ESC[s, ESC[u); the feed remembers the
//    terminal's cursor at ESC[s and moves it back there with ESC[row;colH at ESC[u (the
//    attributes stay, as on the door's screen).
//  - "h" and "l" do not end a sequence for the door: ESC[?7h ESC[0m is one sequence to it,
//    whose parameter text ("?7h" ESC "[0") counts as 0. Art puts such mode switches
//    before a colour, where this changes nothing on the screen; the feed leaves them out.
//  - Bytes below 32 other than BEL, BS, TAB, LF, FF, CR and ESC are glyphs on the PC
//    screen (and on a DOS caller's terminal); they are fed as their CP437 glyphs. A NUL
//    shows as a blank. For a caller on a link marked utf8 the door's own translation does
//    this (and the upper half's): that terminal is fed what the link sends, as UTF-8.
//  - Bold brightens the colour (the emulator's bold-is-bright setting; on the default
//    foreground, which it leaves alone, bold is read back as white). Its reverse video is
//    read back as swapped colours.
// Everything else must match exactly.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "door/ansi.h"
#include "door/display.h"
#include "door/output.h"
#include "door/pipe.h"
#include "door/session.h"
#include "platform/pc/console.h"
#include "platform/link/link_codec.h"
#include "tests/cp437_reference.h"
#include "tests/sim/sim.h"

#ifdef HAVE_VTERM
#include <vterm.h>

namespace {

using testref::kCp437;

// ANSI colour index to PC colour number.
constexpr int kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

void AppendUtf8(std::string& out, uint32_t cp) { out += testref::Utf8Of(cp); }

// The caller's terminal.
class Terminal {
 public:
  // How often each step that brings the emulator to the door's rules was taken.
  int immediateWraps = 0, clearsHomed = 0, movesLeftOut = 0, restoresByPosition = 0,
      modesLeftOut = 0;

  // `utf8Link`: the bytes are translated as the driver translates them for a link marked
  // utf8, and the terminal reads UTF-8.
  explicit Terminal(bool utf8Link = false) : utf8Link_(utf8Link) {
    vt_ = vterm_new(kScreenRows, kScreenColumns);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);
    state_ = vterm_obtain_state(vt_);
    vterm_state_set_bold_highbright(state_, 1);
    Raw("\x1b[1;24r");  // the door's window
  }
  ~Terminal() { vterm_free(vt_); }

  void Feed(const std::string& bytes) {
    if (!utf8Link_) {
      for (char c : bytes) FeedByte(static_cast<uint8_t>(c));
      return;
    }
    std::string wire(bytes.size() * kUtf8OutMax, '\0');
    Utf8Encoded e = Utf8Encode(link_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                               reinterpret_cast<uint8_t*>(wire.data()), wire.size(), false);
    EXPECT_EQ(e.taken, bytes.size());
    for (size_t i = 0; i < e.written; ++i) FeedByte(static_cast<uint8_t>(wire[i]));
  }

  // Colour at a cell as PC numbers, and the character.
  void Cell(int column, int row, uint32_t& ch, int& fg, int& bg) {
    VTermScreenCell cell;
    vterm_screen_get_cell(screen_, VTermPos{row - 1, column - 1}, &cell);
    ch = cell.chars[0] ? cell.chars[0] : ' ';
    fg = Colour(cell.fg, true);
    if (VTERM_COLOR_IS_DEFAULT_FG(&cell.fg) && cell.attrs.bold) fg = 15;
    bg = Colour(cell.bg, false);
    if (cell.attrs.reverse) std::swap(fg, bg);
  }

 private:
  bool utf8Link_;
  Utf8OutState link_;
  std::string char_;  // a UTF-8 character being collected
  size_t charLen_ = 0;
  VTerm* vt_;
  VTermScreen* screen_;
  VTermState* state_;
  enum { kNormal, kEscape, kCsi } mode_ = kNormal;
  std::string seq_;
  VTermPos saved_{-1, -1};

  void Raw(std::string_view s) { vterm_input_write(vt_, s.data(), s.size()); }

  VTermPos Cursor() {
    VTermPos p;
    vterm_state_get_cursorpos(state_, &p);
    return p;
  }

  static int Colour(const VTermColor& c, bool fg) {
    if (fg && VTERM_COLOR_IS_DEFAULT_FG(&c)) return 7;
    if (!fg && VTERM_COLOR_IS_DEFAULT_BG(&c)) return 0;
    if (!VTERM_COLOR_IS_INDEXED(&c) || c.indexed.idx > 15) return -1;
    return kAnsiToPc[c.indexed.idx & 7] | (c.indexed.idx & 8);
  }

  // Whether the cursor move in seq_ ends inside the door's window (rows 1-24).
  bool Inside(uint8_t final) {
    const VTermPos p = Cursor();
    const std::string params = seq_.substr(2, seq_.size() - 3);
    const size_t semi = params.find(';');
    int a = std::atoi(params.c_str());
    int n = a < 1 ? 1 : a;
    int row = p.row + 1, col = p.col + 1;
    switch (final) {
      case 'A': row -= n; break;
      case 'B': row += n; break;
      case 'C': col += n; break;
      case 'D': col -= n; break;
      default:  // H, f
        row = n;
        col = semi == std::string::npos ? 1 : std::atoi(params.c_str() + semi + 1);
        if (col < 1) col = 1;
        break;
    }
    return row >= 1 && row <= 24 && col >= 1 && col <= kScreenColumns;
  }

  void Glyph(uint8_t b) {
    std::string utf8;
    AppendUtf8(utf8, kCp437[b]);
    GlyphText(utf8);
  }

  void GlyphText(const std::string& utf8) {
    const bool lastColumn = Cursor().col == kScreenColumns - 1;
    Raw(utf8);
    if (lastColumn) {
      Raw("\r\n");
      ++immediateWraps;
    }
  }

  void FeedByte(uint8_t b) {
    switch (mode_) {
      case kNormal:
        if (b == 27) {
          seq_.assign(1, '\x1b');
          mode_ = kEscape;
        } else if (b == 7 || b == 8 || b == 9 || b == 10 || b == 12 || b == 13) {
          Raw(std::string(1, static_cast<char>(b)));
        } else if (!utf8Link_) {
          Glyph(b);
        } else if (b >= 0xC0) {
          char_.assign(1, static_cast<char>(b));
          charLen_ = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        } else if (b >= 0x80) {
          char_ += static_cast<char>(b);
          if (char_.size() == charLen_) GlyphText(char_);
        } else if (b < 0x20) {
          Raw(std::string(1, static_cast<char>(b)));  // the link left a control code as it is
        } else {
          Glyph(b);
        }
        return;
      case kEscape:
        seq_ += static_cast<char>(b);
        if (b == '[') {
          mode_ = kCsi;
        } else {
          Raw(seq_);
          mode_ = kNormal;
        }
        return;
      case kCsi:
        seq_ += static_cast<char>(b);
        if (b < 0x40 || b > 0x7E) return;
        mode_ = kNormal;
        if (b == 'J' && seq_ == "\x1b[2J") {
          Raw("\x1b[2J\x1b[H");
          ++clearsHomed;
        } else if (std::string_view("ABCDHf").find(static_cast<char>(b)) != std::string_view::npos) {
          if (Inside(b))
            Raw(seq_);
          else
            ++movesLeftOut;
        } else if (b == 'h' || b == 'l') {
          ++modesLeftOut;
        } else if (b == 's') {
          saved_ = Cursor();
        } else if (b == 'u') {
          if (saved_.row >= 0) {
            char buf[48];
            std::snprintf(buf, sizeof buf, "\x1b[%d;%dH", saved_.row + 1, saved_.col + 1);
            Raw(buf);
            ++restoresByPosition;
          }
        } else {
          Raw(seq_);
        }
        return;
    }
  }
};

struct Comparison {
  int cells = 0, chars = 0, colours = 0, both = 0;
  std::vector<std::string> firstDiffs;
};

// Rows 1-24 of the console model against the terminal.
Comparison Compare(Terminal& t) {
  Comparison r;
  for (int row = 1; row <= 24; ++row) {
    for (int col = 1; col <= kScreenColumns; ++col) {
      const uint8_t ch = sim::CharAt(col, row);
      const uint8_t attr = sim::AttrAt(col, row);
      uint32_t tch;
      int tfg, tbg;
      t.Cell(col, row, tch, tfg, tbg);
      const bool charOk = kCp437[ch] == tch;
      const bool colourOk = (attr & 15) == tfg && ((attr >> 4) & 7) == tbg;
      ++r.cells;
      r.chars += charOk;
      r.colours += colourOk;
      r.both += charOk && colourOk;
      if (!(charOk && colourOk) && r.firstDiffs.size() < 10) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "row %d col %d: door %02X fg %d bg %d, terminal U+%04X fg %d bg %d",
                      row, col, ch, attr & 15, (attr >> 4) & 7, tch, tfg, tbg);
        r.firstDiffs.push_back(buf);
      }
    }
  }
  return r;
}

void Report(const std::string& what, const Comparison& c, const Terminal& t) {
  std::printf("[mirror] %-24s %4d/%d cells match (chars %d, colours %d); "
              "immediate wraps %d, clears homed %d, moves left out %d, restores %d, "
              "modes left out %d\n",
              what.c_str(), c.both, c.cells, c.chars, c.colours, t.immediateWraps, t.clearsHomed,
              t.movesLeftOut, t.restoresByPosition, t.modesLeftOut);
  for (const std::string& d : c.firstDiffs) std::printf("[mirror]   %s\n", d.c_str());
}

// A remote ANSI run as start-up leaves it: window rows 1-24, the status colours set.
void StartRemoteAnsiRun(sim::Machine& m) {
  sim::Attach(m);
  Ansi.ansiFg = 15;
  Ansi.ansiBg = 0;
  Ansi.ansiBold = false;
  Session.localMode = false;
  Session.ansiEnabled = true;
  Session.graphicsMode = 3;
  Session.lineCount = 1;
  ConsoleWindow(1, 1, 80, 24);
  SetColors(14, 0);
}

TEST(MirrorTest, DoorOutput) {
  sim::Machine m;
  StartRemoteAnsiRun(m);
  DoorClearScreen();
  WritePipeLn("|09Welcome to |15the |12board|07!");
  SetColors(15, 1);
  DoorWrite("white on blue");
  DoorClearEol();
  DoorNewLine();
  SetColors(7, 0);
  DoorWriteRainbow("Thanks for donating to the board!");
  DoorNewLine();
  DoorWrite("\x1b[5;10H\x1b[1;33mAt row 5\x1b[0m");
  DoorWrite("\x1b[8;1H");
  DoorWriteLn(Text(std::string(80, '=')));  // exactly one row
  std::string longLine;
  for (int i = 0; i < 200; ++i) longLine += static_cast<char>('a' + i % 26);
  DoorWriteLn(Text(longLine));
  DoorWrite("\xc9\xcd\xcd\xbb \x03 \x10 \xb0\xb1\xb2\xdb \x01\x02 \x9a\xe1");
  DoorNewLine();
  for (int i = 1; i <= 30; ++i)  // scrolls the window
    WritePipeLn(Text("|" + std::string(i % 15 + 1 < 10 ? "0" : "") + std::to_string(i % 15 + 1) +
                     "line " + std::to_string(i) + " |17on blue|16 and black"));
  DoorWrite("abc\b\bZ");
  DoorWrite("\x1b[2A\x1b[3C\x1b[1;32mup\x1b[s\x1b[20;1H\x1b[0;31;47mrow 20\x1b[u!");
  DoorWrite("\x1b[10;1H\x1b[44m\x1b[K\x1b[12;70Hend of the row ");
  SetColors(3, 0);
  // Parameter 7 is the PC's reverse of the plain colours only (grey background; black
  // foreground when it was grey), and it works on the interpreter's own colours, which
  // SetColors does not update: only after a reset does it match a terminal's reverse.
  // Likewise the door only sends a background after its foreground (SetColors), since
  // every foreground sequence resets the caller's background.
  DoorWrite("\x1b[1B\x1b[5Dx\x1b[0;7mrev\x1b[0m");

  Terminal t;
  t.Feed(m.sent);
  Comparison c = Compare(t);
  Report("door output", c, t);
  EXPECT_EQ(c.both, c.cells);
  EXPECT_GT(t.immediateWraps, 0);  // the long lines did reach column 80

  Terminal u(true);
  u.Feed(m.sent);
  Comparison cu = Compare(u);
  Report("door output, utf8 link", cu, u);
  EXPECT_EQ(cu.both, cu.cells);
}

std::vector<std::filesystem::path> ScreenFiles(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.path().extension() == ".ans") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

void MirrorScreenFiles(const std::vector<std::filesystem::path>& files) {
  for (const auto& f : files) {
    sim::Machine m;
    StartRemoteAnsiRun(m);
    DoorClearScreen();
    DisplayFile(Text(f.string()), false);
    for (bool utf8Link : {false, true}) {
      Terminal t(utf8Link);
      t.Feed(m.sent);
      Comparison c = Compare(t);
      Report(f.filename().string() + (utf8Link ? ", utf8 link" : ""), c, t);
      EXPECT_EQ(c.both, c.cells) << f << (utf8Link ? ", utf8 link" : "");
    }
  }
}

// The project's own screens: block art, cursor-forward runs, C0 glyphs, NUL fill, LF-only
// line ends, mode switches, a SAUCE record, a screen taller than the window.
TEST(MirrorTest, AnsiCorpus) {
  std::vector<std::filesystem::path> files = ScreenFiles(SOURCE_DIR "/tests/fixtures/ansi");
  ASSERT_GE(files.size(), 4u);
  MirrorScreenFiles(files);
}

// The demo board's screen.
TEST(MirrorTest, DemoScreen) { MirrorScreenFiles({SOURCE_DIR "/demo/UNREG.ANS"}); }

// Art from elsewhere, when the build names a directory of it (DOOR_EXTRA_CORPUS).
TEST(MirrorTest, ExtraAnsiCorpus) {
  if (std::string_view(EXTRA_CORPUS_DIR).empty())
    GTEST_SKIP() << "no extra corpus (configure with -DDOOR_EXTRA_CORPUS=DIR to add one)";
  const std::filesystem::path extra = EXTRA_CORPUS_DIR "/ansi";
  if (!std::filesystem::is_directory(extra)) GTEST_SKIP() << "no extra corpus at " << extra;
  MirrorScreenFiles(ScreenFiles(extra));
}

}  // namespace

#else
TEST(MirrorTest, NeedsLibvterm) { GTEST_SKIP() << "libvterm not found"; }
#endif
