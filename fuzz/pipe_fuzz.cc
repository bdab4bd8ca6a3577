// WritePipe (and WritePipeLn) over arbitrary text, against the reference reading of pipe
// codes: the text is turned into the sequence of DoorWrite, SetFg and SetBg calls the
// rules give, which is replayed on a second fresh machine; the bytes sent to the caller,
// the local screen, the cursor and the colours must come out the same. VisibleLength is
// checked against its rule as well.
//
// Input: byte 0 = flags (bit 0 ANSI on, bit 1 local mode, bit 2 WritePipeLn), then the
// text (up to 255 characters).
#include <cstring>
#include <vector>

#include "door/ansi.h"
#include "door/output.h"
#include "door/pipe.h"
#include "fuzz/door.h"
#include "platform/pc/console.h"

namespace {

struct Step {
  enum Kind { kChar, kFg, kBg } kind;
  uint8_t value;
};

std::vector<Step> Reference(std::string_view t) {
  std::vector<Step> steps;
  size_t i = 0;
  while (i < t.size()) {
    if (t[i] != '|') {
      steps.push_back({Step::kChar, static_cast<uint8_t>(t[i++])});
      continue;
    }
    std::string_view code = t.substr(i + 1, 2);
    fuzz::RefParsed p = fuzz::RefParseInt(code);
    if (code.empty() || p.errorPos != 0) {
      steps.push_back({Step::kChar, '|'});
      ++i;
      continue;
    }
    if (p.value >= 1 && p.value <= 15) steps.push_back({Step::kFg, static_cast<uint8_t>(p.value)});
    if (p.value >= 16 && p.value <= 23) steps.push_back({Step::kBg, static_cast<uint8_t>(p.value - 16)});
    i += 3;
  }
  return steps;
}

struct Outcome {
  std::string sent;
  uint8_t screen[kScreenColumns * kScreenRows * 2];
  uint8_t x, y, attr, fg, bg;
  uint16_t lineCount;
};

void Start(sim::Machine& m, uint8_t flags) {
  sim::Attach(m);
  Session.ansiEnabled = flags & 1;
  Session.localMode = flags & 2;
  Ansi.ansiFg = 15;
  ConsoleWindow(1, 1, 80, 24);
}

Outcome Finish(sim::Machine& m) {
  Outcome o;
  o.sent = m.sent;
  std::memcpy(o.screen, ScreenBuffer(), sizeof o.screen);
  o.x = ConsoleWhereX();
  o.y = ConsoleWhereY();
  o.attr = ConsoleAttr();
  o.fg = Session.currentFg;
  o.bg = Session.currentBg;
  o.lineCount = Session.lineCount;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 256) return 0;
  const uint8_t flags = data[0];
  const Text text(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));

  sim::Machine a;
  Start(a, flags);
  if (flags & 4)
    WritePipeLn(text);
  else
    WritePipe(text);
  Outcome got = Finish(a);

  int bars = 0;
  for (int i = 0; i < text.len; ++i) bars += text[i] == '|';
  const int visible = text.len - 3 * bars;
  FUZZ_CHECK(VisibleLength(text) == (visible < 0 ? 0 : visible), "VisibleLength %u for %d characters, %d bars",
             VisibleLength(text), text.len, bars);

  sim::Machine b;
  Start(b, flags);
  for (const Step& s : Reference(text.View())) {
    if (s.kind == Step::kChar) DoorWrite(Text::Char(s.value));
    if (s.kind == Step::kFg) SetFg(s.value);
    if (s.kind == Step::kBg) SetBg(s.value);
  }
  if (flags & 4) DoorNewLine();
  Outcome want = Finish(b);

  FUZZ_CHECK(got.sent == want.sent, "sent %s, expected %s", fuzz::Show(got.sent).c_str(),
             fuzz::Show(want.sent).c_str());
  FUZZ_CHECK(std::memcmp(got.screen, want.screen, sizeof got.screen) == 0, "the local screen differs");
  FUZZ_CHECK(got.x == want.x && got.y == want.y, "cursor %u,%u, expected %u,%u", got.x, got.y, want.x, want.y);
  FUZZ_CHECK(got.attr == want.attr && got.fg == want.fg && got.bg == want.bg,
             "colours %02X %u/%u, expected %02X %u/%u", got.attr, got.fg, got.bg, want.attr, want.fg, want.bg);
  FUZZ_CHECK(got.lineCount == want.lineCount, "line count %u, expected %u", got.lineCount, want.lineCount);
  return 0;
}
