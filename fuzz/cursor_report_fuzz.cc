// The cursor-position report taken out of a caller's keys, over arbitrary bytes fed whole
// and in pieces of 1 to 9 bytes (each call's buffer starting with what the last held
// back, as the driver lays it out). Checked: the pieces give what the whole gives; the
// result equals a reference reading written apart (the first ESC [ row ; column R, each
// number of one to four digits, taken out; the beginning of one at the very end held
// back; every other byte a key, in order); given up, the held bytes make the keys the
// whole input less the report; a state not armed passes everything.
//
// Input: byte 0 = seed of the piece sizes (bit 0 of the seed also: armed or not), then
// the bytes.
#include <string>

#include "fuzz/support.h"
#include "platform/link/cursor_report.h"

namespace {

struct Result {
  std::string keys, held;
  bool answered = false;
  unsigned row = 0, column = 0;
  bool operator==(const Result&) const = default;
};

Result Take(const std::string& in, bool armed, fuzz::Sizes* sizes) {
  CursorReportState st;
  st.armed = armed;
  Result r;
  std::string buf;
  for (size_t at = 0; at < in.size();) {
    const size_t n = sizes ? std::min(in.size() - at, sizes->Next(9)) : in.size() - at;
    buf += in.substr(at, n);
    at += n;
    const size_t keys = CursorReportTake(st, reinterpret_cast<uint8_t*>(buf.data()), buf.size());
    FUZZ_CHECK(keys + st.held <= buf.size() && st.held <= kCursorReportHeldMax,
               "%zu keys and %u held of %zu", keys, st.held, buf.size());
    r.keys += buf.substr(0, keys);
    buf = buf.substr(keys, st.held);
  }
  r.held = buf;
  r.answered = st.answered;
  if (st.answered) {
    r.row = st.row;
    r.column = st.column;
  }
  return r;
}

// The reference: how many bytes of a report stand at `p` (0: none), and whether what
// is there could still become one if more came.
size_t Digits(const std::string& s, size_t at) {
  size_t n = 0;
  while (at + n < s.size() && s[at + n] >= '0' && s[at + n] <= '9') ++n;
  return n;
}

size_t ReportAt(const std::string& s, size_t p, bool& couldGrow, unsigned& row, unsigned& col) {
  couldGrow = false;
  if (s[p] != '\x1b') return 0;
  size_t q = p + 1;
  if (q == s.size()) return couldGrow = true, 0;
  if (s[q++] != '[') return 0;
  const size_t rd = Digits(s, q);
  if (q + rd == s.size()) return couldGrow = rd <= kCursorReportDigits, 0;
  if (rd == 0 || rd > kCursorReportDigits || s[q + rd] != ';') return 0;
  row = static_cast<unsigned>(std::stoul(s.substr(q, rd)));
  q += rd + 1;
  const size_t cd = Digits(s, q);
  if (q + cd == s.size()) return couldGrow = cd <= kCursorReportDigits, 0;
  if (cd == 0 || cd > kCursorReportDigits || s[q + cd] != 'R') return 0;
  col = static_cast<unsigned>(std::stoul(s.substr(q, cd)));
  return q + cd + 1 - p;
}

Result Reference(const std::string& in, bool armed) {
  Result r;
  if (!armed) {
    r.keys = in;
    return r;
  }
  for (size_t p = 0; p < in.size(); ++p) {
    bool grow;
    unsigned row = 0, col = 0;
    const size_t len = ReportAt(in, p, grow, row, col);
    if (len) {
      r.keys = in.substr(0, p) + in.substr(p + len);
      r.answered = true;
      r.row = row;
      r.column = col;
      return r;
    }
    if (grow) {
      r.keys = in.substr(0, p);
      r.held = in.substr(p);
      return r;
    }
  }
  r.keys = in;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool armed = (data[0] & 1) == 0;
  const Result whole = Take(in, armed, nullptr);
  fuzz::Sizes sizes{data[0] | 0x100u};
  const Result pieces = Take(in, armed, &sizes);
  FUZZ_CHECK(pieces == whole, "in pieces: keys %s held %s, whole: keys %s held %s",
             fuzz::Show(pieces.keys).c_str(), fuzz::Show(pieces.held).c_str(),
             fuzz::Show(whole.keys).c_str(), fuzz::Show(whole.held).c_str());
  const Result want = Reference(in, armed);
  FUZZ_CHECK(whole == want, "keys %s held %s column %u, reference: keys %s held %s column %u",
             fuzz::Show(whole.keys).c_str(), fuzz::Show(whole.held).c_str(), whole.column,
             fuzz::Show(want.keys).c_str(), fuzz::Show(want.held).c_str(), want.column);
  // Given up, the held bytes are keys where they stand.
  if (!whole.answered)
    FUZZ_CHECK(whole.keys + whole.held == in, "bytes lost without a report: %s",
               fuzz::Show(in).c_str());
  return 0;
}
