#include "door/pipe.h"

#include <string_view>

#include "door/output.h"

void WritePipe(const Text& text) {
  Text one = Text::Char(0);
  int i = 0;  // 0-based position
  while (i < text.len) {
    const uint8_t ch = text[i];
    if (ch != '|') {
      one.s[0] = static_cast<char>(ch);
      DoorWrite(one);
      ++i;
      continue;
    }
    // The code is the next two characters, or the one left when the text ends sooner.
    const int after = text.len - i - 1;
    ParsedInt code{0, 1};
    if (after > 0) code = ParseInt(std::string_view(text.s + i + 1, after < 2 ? after : 2));
    if (after == 0 || !code.Ok()) {
      one.s[0] = '|';
      DoorWrite(one);
      ++i;
      continue;
    }
    if (code.value >= 1 && code.value <= 15)
      SetFg(static_cast<uint8_t>(code.value));
    else if (code.value >= 16 && code.value <= 23)
      SetBg(static_cast<uint8_t>(code.value - 16));
    i += 3;
  }
}

void WritePipeLn(const Text& text) {
  WritePipe(text);
  DoorNewLine();
}

uint8_t VisibleLength(const Text& text) {
  int bars = 0;
  for (int i = 0; i < text.len; ++i)
    if (text[i] == '|') ++bars;
  // Every bar counts as a three-character code; a text of stray bars shows as nothing.
  int n = text.len - 3 * bars;
  return static_cast<uint8_t>(n < 0 ? 0 : n);
}
