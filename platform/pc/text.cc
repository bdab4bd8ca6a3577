#include "platform/pc/text.h"

namespace {

int DigitValue(uint8_t c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex) {
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  }
  return -1;
}

ParsedInt Fail(size_t index0) { return {0, static_cast<uint16_t>(index0 + 1)}; }

}  // namespace

ParsedInt ParseInt(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && text[i] == ' ') ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i < n && text[i] == '$') {
    hex = true;
    ++i;
  }
  if (i >= n) return Fail(n);  // no digit: the text ended too early

  // Decimal: the magnitude may reach 2^31 only for a negative number.
  // Hexadecimal: any pattern of up to 32 bits, taken as two's complement.
  const uint64_t limit = hex ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
  const uint64_t base = hex ? 16 : 10;
  uint64_t magnitude = 0;
  for (; i < n; ++i) {
    int d = DigitValue(static_cast<uint8_t>(text[i]), hex);
    if (d < 0) return Fail(i);
    magnitude = magnitude * base + static_cast<uint64_t>(d);
    if (magnitude > limit) return Fail(i);
  }
  uint32_t bits = static_cast<uint32_t>(magnitude);
  if (negative) bits = 0u - bits;
  return {static_cast<int32_t>(bits), 0};
}
