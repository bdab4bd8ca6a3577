#include "door/ansi.h"

#include <string_view>

#include "door/fossil.h"
#include "door/session.h"
#include "platform/pc/console.h"

AnsiState Ansi;

namespace {

constexpr uint8_t kEsc = 27;

// The letters that end a control sequence; everything else ("h", "l", digits, ";")
// only accumulates.
struct FinalTable {
  bool is[256] = {};
  constexpr FinalTable() {
    for (char c : std::string_view("ABCDHJKfmnrsu")) is[static_cast<uint8_t>(c)] = true;
  }
};
constexpr FinalTable kFinal;

// ANSI colour order (red before blue) to PC attribute order (blue before red).
constexpr uint8_t kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// A piece of parameter text that is not exactly one number counts as 0; the value keeps
// its low 16 bits. Plain short digit runs, nearly every piece in practice, are read
// directly; anything else goes through ParseInt's full rules.
int16_t PieceValue(std::string_view piece) {
  const size_t n = piece.size();
  if (n == 0) return 0;
  if (n <= 4) {
    int v = 0;
    size_t i = 0;
    for (; i < n; ++i) {
      const unsigned d = static_cast<unsigned char>(piece[i]) - '0';
      if (d > 9) break;
      v = v * 10 + static_cast<int>(d);
    }
    if (i == n) return static_cast<int16_t>(v);
  }
  return static_cast<int16_t>(ParseInt(piece).value);
}

// The text before the first ";" and the text after it; `hasSemi` tells whether there
// was one.
void SplitAtSemi(std::string_view text, std::string_view& before, std::string_view& after,
                 bool& hasSemi) {
  size_t p = text.find(';');
  hasSemi = p != std::string_view::npos;
  if (!hasSemi) {
    before = text;
    after = std::string_view();
  } else {
    before = text.substr(0, p);
    after = text.substr(p + 1);
  }
}

int16_t CountAtLeastOne(std::string_view text) {
  int16_t n = PieceValue(text);
  return n < 1 ? 1 : n;
}

void Goto(int column, int row) {
  ConsoleGotoXY(static_cast<uint8_t>(column), static_cast<uint8_t>(row));
}

void ApplyColourParam(int16_t p) {
  switch (p) {
    case 0:
      Ansi.ansiBold = false;
      Ansi.ansiFg = 7;
      Ansi.ansiBg = 0;
      break;
    case 1:
      Ansi.ansiBold = true;
      break;
    case 2:
      Ansi.ansiBold = false;
      break;
    case 4:
      Ansi.ansiFg = 1;
      Ansi.ansiBold = false;
      break;
    case 7:
      Ansi.ansiBg = 7;
      if (Ansi.ansiFg == 7) Ansi.ansiFg = 0;
      break;
    default:
      if (p >= 30 && p <= 37)
        Ansi.ansiFg = kAnsiToPc[p - 30];
      else if (p >= 40 && p <= 47)
        Ansi.ansiBg = kAnsiToPc[p - 40];
      break;
  }
  // The bright bit is stored, so it outlives a later "bold off".
  if (Ansi.ansiBold) Ansi.ansiFg = static_cast<uint8_t>(Ansi.ansiFg | 8);
}

void ColourSequence(std::string_view text) {
  // Only four values are held; a longer list applies its first four.
  for (int16_t& p : Ansi.ansiParams) p = 0;
  const char* t = text.data();
  const int n = static_cast<int>(text.size());
  int count = 0;
  int start = 0, value = 0, digits = 0;
  bool plain = true;  // the piece so far is digits only
  for (int i = 0;; ++i) {
    if (i == n || t[i] == ';') {
      Ansi.ansiParams[count++] =
          plain && digits <= 4 ? static_cast<int16_t>(value)
                               : PieceValue(std::string_view(t + start, i - start));
      if (i == n || count == 4) break;
      start = i + 1;
      value = digits = 0;
      plain = true;
      continue;
    }
    const unsigned d = static_cast<unsigned char>(t[i]) - '0';
    if (d > 9) {
      plain = false;
    } else if (++digits <= 4) {
      value = value * 10 + static_cast<int>(d);
    }
  }
  Ansi.ansiParamCount = static_cast<int16_t>(count);
  for (int i = 0; i < count; ++i) ApplyColourParam(Ansi.ansiParams[i]);
  // Setting the console after every parameter would leave the same attribute: the
  // colours are 0-15 and 0-7, so only the last setting shows.
  ConsoleSetFg(Ansi.ansiFg);
  ConsoleSetBg(Ansi.ansiBg);
}

// "J" modes 0 and 1 clear whole screen rows through a temporary window, using the
// window-relative row as a screen row, and leave the window at rows 2-25.
void ClearPart(uint8_t y1, uint8_t y2) {
  Ansi.ansiSavedColumn = ConsoleWhereX();
  Ansi.ansiSavedRow = ConsoleWhereY();
  ConsoleWindow(1, y1, kScreenColumns, y2);
  ConsoleSetBg(0);
  ConsoleClear();
  ConsoleWindow(1, 2, kScreenColumns, kScreenRows);
  ConsoleGotoXY(Ansi.ansiSavedColumn, Ansi.ansiSavedRow);
}

void CursorReport() {
  if (Session.localMode) return;
  Text report;
  report.Append(kEsc);
  report.Append('[');
  report += IntToText(ConsoleWhereY());
  report.Append(';');
  report += IntToText(ConsoleWhereX());
  report.Append('R');
  FossilSendString(report);
}

}  // namespace

void LocalAnsiWrite(const Text& text) {
  // The same steps as AnsiFeedChar, with the frequent paths inline: plain characters go
  // straight to the console, ESC "[" opens a sequence, and a sequence's characters are
  // collected in one tight loop up to its final letter.
  const int n = text.len;
  int i = 0;
  while (i < n) {
    const uint8_t ch = static_cast<uint8_t>(text.s[i++]);
    if (!Ansi.ansiEscSeen) {
      if (ch == kEsc) {
        Ansi.ansiEscSeen = true;
        continue;
      }
      if (ch != 9 && ch != 12) {
        ConsoleWrite(ch);
        continue;
      }
    } else if (Ansi.ansiCsiSeen) {
      // The length is kept in a register while collecting: a character store may alias
      // anything, which would make the compiler reload and store it for every byte.
      Text& pt = Ansi.ansiParamText;
      unsigned len = pt.len;
      uint8_t c = ch;
      for (;;) {
        if (len < Text::kMax) pt.s[len++] = static_cast<char>(c);
        if (kFinal.is[c]) {
          pt.len = static_cast<uint8_t>(len);
          AnsiExecute(c);
          break;
        }
        if (i == n) {
          pt.len = static_cast<uint8_t>(len);
          break;
        }
        c = static_cast<uint8_t>(text.s[i++]);
      }
      continue;
    } else if (ch == '[') {
      Ansi.ansiCsiSeen = true;
      continue;
    }
    AnsiFeedChar(ch);
  }
}

void AnsiFeedChar(uint8_t ch) {
  if (!Ansi.ansiEscSeen) {
    switch (ch) {
      case kEsc:
        Ansi.ansiEscSeen = true;
        return;
      case 9:
        // Spaces up to the next column that is a multiple of 8 (the windows are always
        // full width, so one is reached).
        do {
          ConsoleWrite(uint8_t(' '));
        } while (ConsoleWhereX() % 8 != 0);
        return;
      case 12:
        ConsoleClear();
        return;
      default:
        ConsoleWrite(ch);
        return;
    }
  }
  if (Ansi.ansiCsiSeen) {
    Ansi.ansiParamText.Append(ch);
    if (kFinal.is[ch]) AnsiExecute(ch);
    return;
  }
  // Escape state: an unknown character keeps waiting for a known one.
  switch (ch) {
    case '[':
      Ansi.ansiCsiSeen = true;
      return;
    case 'A':
      Goto(ConsoleWhereX(), ConsoleWhereY() - 1);
      break;
    case 'B':
      Goto(ConsoleWhereX(), ConsoleWhereY() + 1);
      break;
    case 'C':
      Goto(ConsoleWhereX() + 1, ConsoleWhereY());
      break;
    case 'H':
      ConsoleGotoXY(1, 1);
      break;
    case 'K':
      ConsoleClearEol();
      break;
    case '7':
      Ansi.ansiSavedColumn = ConsoleWhereX();
      Ansi.ansiSavedRow = ConsoleWhereY();
      Ansi.ansiSavedAttr = ConsoleAttr();
      break;
    case '8':
      ConsoleGotoXY(Ansi.ansiSavedColumn, Ansi.ansiSavedRow);
      ConsoleSetAttr(Ansi.ansiSavedAttr);
      break;
    default:
      return;
  }
  Ansi.ansiEscSeen = false;
}

void AnsiExecute(uint8_t final) {
  Text& pt = Ansi.ansiParamText;
  if (pt.len > 0) --pt.len;  // the final, or the last character kept when the text was full
  const std::string_view text = pt.View();
  if (final == 'm') {  // by far the most frequent
    ColourSequence(text);
    Ansi.ansiEscSeen = false;
    Ansi.ansiCsiSeen = false;
    pt.len = 0;
    return;
  }
  const int column = ConsoleWhereX();
  const int row = ConsoleWhereY();
  switch (final) {
    case 'A':
      Goto(column, row - CountAtLeastOne(text));
      break;
    case 'B':
      Goto(column, row + CountAtLeastOne(text));
      break;
    case 'C':
      Goto(column + CountAtLeastOne(text), row);
      break;
    case 'D': {
      int n = CountAtLeastOne(text);
      if (column - n >= 1) Goto(column - n, row);
      break;
    }
    case 'H':
    case 'f': {
      std::string_view before, after;
      bool hasSemi;
      SplitAtSemi(text, before, after, hasSemi);
      int r = PieceValue(before);
      int c = hasSemi ? PieceValue(after) : 1;
      if (r < 1) r = 1;
      if (c < 1) c = 1;
      if (c > kScreenColumns) c = 0;
      if (r > kScreenRows) r = 0;
      Goto(c, r);
      break;
    }
    case 'J':
      switch (PieceValue(text)) {
        case 0:
          ClearPart(static_cast<uint8_t>(row + 1), kScreenRows);
          break;
        case 1:
          ClearPart(2, static_cast<uint8_t>(row));
          break;
        case 2:
          ConsoleClear();
          break;
        default:
          break;
      }
      break;
    case 'K':
      ConsoleClearEol();
      break;
    case 'n':
      CursorReport();
      break;
    case 'r': {
      std::string_view before, after;
      bool hasSemi;
      SplitAtSemi(text, before, after, hasSemi);
      int top = hasSemi ? PieceValue(before) : 0;
      int bottom = PieceValue(hasSemi ? after : text);
      ConsoleWindow(1, static_cast<uint8_t>(top + 1), kScreenColumns,
                    static_cast<uint8_t>(bottom + 1));
      break;
    }
    case 's':
      Ansi.ansiSavedColumn = static_cast<uint8_t>(column);
      Ansi.ansiSavedRow = static_cast<uint8_t>(row);
      break;
    case 'u':
      ConsoleGotoXY(Ansi.ansiSavedColumn, Ansi.ansiSavedRow);
      break;
    default:
      break;
  }
  Ansi.ansiEscSeen = false;
  Ansi.ansiCsiSeen = false;
  pt.len = 0;
}
