// Text: the length-prefixed string of 0 to 255 eight-bit characters that the whole
// system passes around, and ParseInt, the one number conversion everything uses.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

struct Text {
  static constexpr int kMax = 255;

  uint8_t len = 0;
  char s[kMax];  // only the first `len` bytes mean anything

  Text() = default;
  // constexpr so that the door's constant texts sit in shared read-only pages, built by
  // the compiler rather than at start in pages of the process's own.
  constexpr Text(const char* c) { Assign(std::string_view(c)); }
  constexpr Text(std::string_view v) { Assign(v); }
  Text(const std::string& v) { Assign(std::string_view(v)); }

  static constexpr Text Char(uint8_t c) {
    Text t("");
    t.len = 1;
    t.s[0] = static_cast<char>(c);
    return t;
  }

  int Length() const { return len; }
  bool Empty() const { return len == 0; }
  // 0-based access; text positions elsewhere count from 1, callers say which they mean.
  uint8_t operator[](int i) const { return static_cast<uint8_t>(s[i]); }
  std::string_view View() const { return std::string_view(s, len); }
  std::string Str() const { return std::string(s, len); }

  // Appends as much as fits; a longer join is cut at 255 characters.
  Text& operator+=(std::string_view v) {
    size_t room = kMax - len;
    size_t n = v.size() < room ? v.size() : room;
    if (n) std::memcpy(s + len, v.data(), n);
    len = static_cast<uint8_t>(len + n);
    return *this;
  }
  Text& operator+=(const Text& t) { return *this += t.View(); }
  Text& operator+=(const char* c) { return *this += std::string_view(c); }
  void Append(uint8_t c) {
    if (len < kMax) s[len++] = static_cast<char>(c);
  }

  friend Text operator+(Text a, const Text& b) { return a += b; }
  friend Text operator+(Text a, const char* b) { return a += std::string_view(b); }
  friend Text operator+(const char* a, const Text& b) { return Text(a) += b; }
  friend bool operator==(const Text& a, const Text& b) { return a.View() == b.View(); }
  friend bool operator==(const Text& a, const char* b) { return a.View() == std::string_view(b); }

 private:
  constexpr void Assign(std::string_view v) {
    if (std::is_constant_evaluated()) {
      // A constant leaves no byte undefined; at run time the bytes past `len` stay as they are.
      const size_t n = v.size() < kMax ? v.size() : kMax;
      for (size_t i = 0; i < kMax; ++i) s[i] = i < n ? v[i] : '\0';
      len = static_cast<uint8_t>(n);
      return;
    }
    len = 0;
    *this += v;
  }
};

// Result of ParseInt: the value and the 1-based position of the first character that
// could not be used (0 on success, value 0 on failure).
struct ParsedInt {
  int32_t value;
  uint16_t errorPos;
  bool Ok() const { return errorPos == 0; }
};

// Leading blanks (code 32 only) are skipped, then an optional sign, then "$" for
// hexadecimal; every remaining character must be a digit of that base.
ParsedInt ParseInt(std::string_view text);
inline ParsedInt ParseInt(const Text& text) { return ParseInt(text.View()); }
