// The local ANSI interpreter over arbitrary bytes. Checked after every byte: the window
// lies inside the screen and the cursor inside the window; the interpreter's colours stay
// in range; nothing is shown while a sequence is being collected; the only bytes sent to
// the caller are cursor position reports naming a place inside the window. The same bytes
// fed in chunks through LocalAnsiWrite must end in the same screen and state (a sequence
// may be split across calls). ASan watches the screen buffer itself.
//
// Input: byte 0 = flags (bit 0 local mode, bit 1 start in the door's window of rows 1-24,
// bits 2-7 chunk length for LocalAnsiWrite), then the bytes.
#include <cstring>

#include "door/ansi.h"
#include "fuzz/door.h"
#include "platform/pc/console.h"

namespace {

constexpr size_t kCells = kScreenColumns * kScreenRows * 2;

void Start(sim::Machine& m, uint8_t flags) {
  sim::Attach(m);
  Session.localMode = flags & 1;
  Ansi.ansiFg = 15;
  if (flags & 2) ConsoleWindow(1, 1, 80, 24);
}

void CheckConsole(size_t at) {
  ConsoleWindowRect w = ConsoleCurrentWindow();
  FUZZ_CHECK(w.x1 >= 1 && w.x1 <= w.x2 && w.x2 <= kScreenColumns && w.y1 >= 1 && w.y1 <= w.y2 &&
                 w.y2 <= kScreenRows,
             "window %u,%u-%u,%u after byte %zu", w.x1, w.y1, w.x2, w.y2, at);
  const int x = ConsoleWhereX(), y = ConsoleWhereY();
  FUZZ_CHECK(x >= 1 && x <= w.x2 - w.x1 + 1 && y >= 1 && y <= w.y2 - w.y1 + 1,
             "cursor %d,%d outside window %u,%u-%u,%u after byte %zu", x, y, w.x1, w.y1, w.x2, w.y2, at);
  FUZZ_CHECK(Ansi.ansiFg <= 15 && Ansi.ansiBg <= 7, "colours %u/%u", Ansi.ansiFg, Ansi.ansiBg);
  FUZZ_CHECK(!Ansi.ansiCsiSeen || Ansi.ansiEscSeen, "control-sequence state without escape");
}

bool IsEscapeAction(uint8_t c) { return std::strchr("ABCHK78[", c) && c != 0; }

// Every byte sent must belong to an ESC [ row ; column R report inside the window.
void CheckReports(const std::string& sent, const std::vector<std::pair<int, int>>& windows) {
  size_t i = 0, k = 0;
  while (i < sent.size()) {
    FUZZ_CHECK(sent.compare(i, 2, "\x1b[") == 0, "stray bytes sent: %s", fuzz::Show(sent.substr(i)).c_str());
    i += 2;
    int row = 0, col = 0;
    size_t start = i;
    while (i < sent.size() && sent[i] >= '0' && sent[i] <= '9') row = row * 10 + (sent[i++] - '0');
    FUZZ_CHECK(i > start && sent[start] != '0' && i < sent.size() && sent[i] == ';', "bad report %s",
               fuzz::Show(sent).c_str());
    start = ++i;
    while (i < sent.size() && sent[i] >= '0' && sent[i] <= '9') col = col * 10 + (sent[i++] - '0');
    FUZZ_CHECK(i > start && sent[start] != '0' && i < sent.size() && sent[i] == 'R', "bad report %s",
               fuzz::Show(sent).c_str());
    ++i;
    FUZZ_CHECK(k < windows.size(), "more reports than requests");
    FUZZ_CHECK(col >= 1 && col <= windows[k].first && row >= 1 && row <= windows[k].second,
               "report %d;%d outside a %dx%d window", row, col, windows[k].first, windows[k].second);
    ++k;
  }
  FUZZ_CHECK(k == windows.size(), "%zu reports for %zu requests", k, windows.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const uint8_t* in = data + 1;
  const size_t n = size - 1;

  // Byte by byte, with the checks after each.
  sim::Machine a;
  Start(a, flags);
  std::vector<std::pair<int, int>> reportWindows;  // window size at each "n" executed
  uint8_t before[kCells];
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = in[i];
    const bool esc = Ansi.ansiEscSeen, csi = Ansi.ansiCsiSeen;
    const bool quiet = (csi && !std::strchr("ABCDHJKfmnrsu", c)) || (esc && !csi && !IsEscapeAction(c));
    const int x = ConsoleWhereX(), y = ConsoleWhereY();
    if (quiet) std::memcpy(before, ScreenBuffer(), kCells);
    if (csi && c == 'n' && !Session.localMode) {
      ConsoleWindowRect w = ConsoleCurrentWindow();
      reportWindows.emplace_back(w.x2 - w.x1 + 1, w.y2 - w.y1 + 1);
    }
    AnsiFeedChar(c);
    CheckConsole(i);
    if (quiet) {
      FUZZ_CHECK(std::memcmp(before, ScreenBuffer(), kCells) == 0 && x == ConsoleWhereX() &&
                     y == ConsoleWhereY(),
                 "byte %zu (%02X) inside a sequence changed the screen", i, c);
    }
  }
  CheckReports(a.sent, reportWindows);
  if (Session.localMode) FUZZ_CHECK(a.sent.empty(), "a local run sent bytes");
  uint8_t screenA[kCells];
  std::memcpy(screenA, ScreenBuffer(), kCells);
  const ConsoleWindowRect wa = ConsoleCurrentWindow();
  const int xa = ConsoleWhereX(), ya = ConsoleWhereY(), attrA = ConsoleAttr();
  const AnsiState stateA = Ansi;

  // The same bytes in chunks.
  sim::Machine b;
  Start(b, flags);
  const size_t chunk = 1 + (flags >> 2) * 4;
  for (size_t i = 0; i < n; i += chunk) {
    LocalAnsiWrite(Text(std::string_view(reinterpret_cast<const char*>(in + i), std::min(chunk, n - i))));
    CheckConsole(i);
  }
  const ConsoleWindowRect wb = ConsoleCurrentWindow();
  FUZZ_CHECK(std::memcmp(screenA, ScreenBuffer(), kCells) == 0, "chunked feeding gave another screen");
  FUZZ_CHECK(wa.x1 == wb.x1 && wa.y1 == wb.y1 && wa.x2 == wb.x2 && wa.y2 == wb.y2 && xa == ConsoleWhereX() &&
                 ya == ConsoleWhereY() && attrA == ConsoleAttr(),
             "chunked feeding gave another window, cursor or attribute");
  FUZZ_CHECK(stateA.ansiParamText == Ansi.ansiParamText && stateA.ansiEscSeen == Ansi.ansiEscSeen &&
                 stateA.ansiCsiSeen == Ansi.ansiCsiSeen && stateA.ansiFg == Ansi.ansiFg &&
                 stateA.ansiBg == Ansi.ansiBg && stateA.ansiBold == Ansi.ansiBold,
             "chunked feeding gave another interpreter state");
  FUZZ_CHECK(a.sent == b.sent, "chunked feeding sent other bytes");
  return 0;
}
