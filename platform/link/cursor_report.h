// Asking the caller's terminal which character set it shows: the probe the door sends
// before its first screen, and the terminal's cursor-position report taken out of what
// the caller sends. Pure byte work with state that carries across reads, so that a report
// split between reads, or one that comes late, never reaches the door as keys; no system
// calls, so it can be fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>

// CR, then C3h A2h (one character in UTF-8, two in the PC's set or Latin-1), then the
// request for the cursor's position: the column answered says which the terminal shows.
inline constexpr uint8_t kCharsetProbe[] = {'\r', 0xC3, 0xA2, 0x1B, '[', '6', 'n'};
// Back to the line's start and erased, before anything else is drawn.
inline constexpr uint8_t kCharsetProbeWipe[] = {'\r', 0x1B, '[', 'K'};

// The column a UTF-8 terminal answers (the two bytes were one character).
constexpr int kCharsetProbeUtf8Column = 2;

// The longest report prefix held: ESC [ then up to four digits, ';', up to four digits.
constexpr size_t kCursorReportDigits = 4;
constexpr size_t kCursorReportHeldMax = 2 + kCursorReportDigits + 1 + kCursorReportDigits;

struct CursorReportState {
  enum class Phase : uint8_t { kNone, kEsc, kBracket, kRow, kColumn };
  // A report is expected: the first one that comes is taken out, whenever it comes.
  bool armed = false;
  Phase phase = Phase::kNone;
  uint8_t held = 0;       // bytes of a report's beginning held back, not yet keys
  uint8_t digits = 0;     // digits of the number being read
  uint16_t row = 0;       // of the report being read
  uint16_t column = 0;    // of the report being read, then of the one taken
  bool answered = false;  // a report was taken; `row` and `column` are its
};

// Takes the report out of `p`, in place. `p` starts with the `st.held` bytes held back
// by the last call, followed by new bytes; `n` counts both. Returns how many bytes at
// the start of `p` are the caller's keys, in order; the `st.held` bytes after them are
// the beginning of a report, held back until the next call shows whether the rest
// follows. While not armed every byte is a key.
size_t CursorReportTake(CursorReportState& st, uint8_t* p, size_t n);

// Gives up the held bytes as keys (the rest of a report did not follow in time): returns
// how many there were, which are then keys where they stand.
size_t CursorReportRelease(CursorReportState& st);
