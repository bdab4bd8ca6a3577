#include "platform/link/cursor_report.h"

namespace {

constexpr uint8_t kEsc = 0x1B;
using Phase = CursorReportState::Phase;

bool Digit(uint8_t c) { return c >= '0' && c <= '9'; }

// One digit more of the number being read; false when it would be too long.
bool AddDigit(CursorReportState& st, uint16_t& number, uint8_t c) {
  if (st.digits == kCursorReportDigits) return false;
  number = static_cast<uint16_t>(number * 10 + (c - '0'));
  ++st.digits;
  return true;
}

// Where byte `c` leads from a phase inside a report: the next phase, or kNone when the
// byte cannot continue one. A final 'R' after the column's digits is reported through
// `done`.
Phase Next(CursorReportState& st, uint8_t c, bool& done) {
  done = false;
  switch (st.phase) {
    case Phase::kEsc:
      return c == '[' ? Phase::kBracket : Phase::kNone;
    case Phase::kBracket:
      if (!Digit(c)) return Phase::kNone;
      st.row = 0;
      st.digits = 0;
      AddDigit(st, st.row, c);
      return Phase::kRow;
    case Phase::kRow:
      if (c == ';' && st.digits > 0) {
        st.column = 0;
        st.digits = 0;
        return Phase::kColumn;
      }
      return Digit(c) && AddDigit(st, st.row, c) ? Phase::kRow : Phase::kNone;
    case Phase::kColumn:
      if (c == 'R' && st.digits > 0) {
        done = true;
        return Phase::kNone;
      }
      return Digit(c) && AddDigit(st, st.column, c) ? Phase::kColumn : Phase::kNone;
    case Phase::kNone:
      break;
  }
  return Phase::kNone;
}

}  // namespace

size_t CursorReportTake(CursorReportState& st, uint8_t* p, size_t n) {
  // `w` is where the next byte is kept, never past the byte being read, so the work is
  // done in place; `start` is where the held beginning of a report stands.
  size_t start = 0;
  size_t w = st.held;
  for (size_t i = st.held; i < n; ++i) {
    const uint8_t c = p[i];
    if (st.phase != Phase::kNone) {
      bool done;
      const Phase next = Next(st, c, done);
      if (done) {
        w = start;  // the report is no key: it goes
        st.answered = true;
        st.armed = false;
        st.phase = Phase::kNone;
        continue;
      }
      if (next != Phase::kNone) {
        st.phase = next;
        p[w++] = c;
        continue;
      }
      st.phase = Phase::kNone;  // not a report: what was held is keys, and `c` is read afresh
    }
    if (c == kEsc && st.armed) {
      start = w;
      st.phase = Phase::kEsc;
    }
    p[w++] = c;
  }
  if (st.phase == Phase::kNone) {
    st.held = 0;
    return w;
  }
  st.held = static_cast<uint8_t>(w - start);
  return start;
}

size_t CursorReportRelease(CursorReportState& st) {
  const size_t held = st.held;
  st.held = 0;
  st.phase = Phase::kNone;
  return held;
}
