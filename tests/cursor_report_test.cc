#include "platform/link/cursor_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Taken {
  std::string keys;
  std::string held;  // still held back at the end
  bool answered = false;
  int column = 0;
};

// Feeds `in` in the given pieces as the driver does: each call's buffer starts with what
// the last one held back.
Taken Take(const std::string& in, const std::vector<size_t>& cuts, bool armed = true) {
  CursorReportState st;
  st.armed = armed;
  Taken t;
  std::string buf;  // the held bytes, then the new piece
  size_t at = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(in.size());
  for (size_t end : ends) {
    buf += in.substr(at, end - at);
    at = end;
    const size_t keys = CursorReportTake(st, reinterpret_cast<uint8_t*>(buf.data()), buf.size());
    EXPECT_LE(keys + st.held, buf.size());
    t.keys += buf.substr(0, keys);
    buf = buf.substr(keys, st.held);
  }
  t.held = buf;
  t.answered = st.answered;
  t.column = st.column;
  return t;
}

// Every way of cutting the stream in two or three gives the same keys and answer.
TEST(CursorReport, TakenOutWhereverTheReadsSplitIt) {
  struct Case {
    const char* what;
    std::string in;
    std::string keys;
    int column;  // 0: no report taken
  } cases[] = {
      {"alone", "\x1b[1;2R", "", 2},
      {"between keys", "ab\x1b[12;3Rcd", "abcd", 3},
      {"wide numbers", "\x1b[9999;9999Rx", "x", 9999},
      {"an ESC key before it", "\x1b\x1b[1;2R", "\x1b", 2},
      {"an arrow key before it", "\x1b[A\x1b[1;3R", "\x1b[A", 3},
      {"only the first: a second is keys", "\x1b[1;2R\x1b[1;3R", "\x1b[1;3R", 2},
      {"no row", "\x1b[;2Rk", "\x1b[;2Rk", 0},
      {"no column", "\x1b[1;Rk", "\x1b[1;Rk", 0},
      {"other final", "\x1b[1;2Hk", "\x1b[1;2Hk", 0},
      {"five digits", "\x1b[12345;2Rk", "\x1b[12345;2Rk", 0},
      {"a third number", "\x1b[1;2;3Rk", "\x1b[1;2;3Rk", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (size_t i = 0; i <= c.in.size(); ++i)
      for (size_t j = i; j <= c.in.size(); ++j) {
        SCOPED_TRACE("cut at " + std::to_string(i) + " and " + std::to_string(j));
        const Taken t = Take(c.in, {i, j});
        EXPECT_EQ(t.keys, c.keys);
        EXPECT_EQ(t.answered, c.column != 0);
        if (c.column) {
          EXPECT_EQ(t.column, c.column);
        }
        EXPECT_EQ(t.held, "");
      }
  }
}

// A beginning held back at the end becomes keys when given up, in order after the keys
// before it; nothing is held while no report is expected.
TEST(CursorReport, HeldBeginningIsGivenUpAsKeys) {
  for (const char* begun : {"\x1b", "\x1b[", "\x1b[1", "\x1b[12;", "\x1b[12;34"}) {
    const std::string start = begun;
    SCOPED_TRACE(start.substr(1));
    CursorReportState st;
    st.armed = true;
    std::string buf = "k" + start;
    EXPECT_EQ(CursorReportTake(st, reinterpret_cast<uint8_t*>(buf.data()), buf.size()), 1u);
    EXPECT_EQ(st.held, start.size());
    EXPECT_EQ(CursorReportRelease(st), start.size());
    EXPECT_EQ(st.held, 0u);
    // What comes next is read afresh: the rest of a report no longer makes one.
    buf = "1;2R";
    EXPECT_EQ(CursorReportTake(st, reinterpret_cast<uint8_t*>(buf.data()), buf.size()), 4u);
    EXPECT_FALSE(st.answered);
    EXPECT_TRUE(st.armed);
  }
  const Taken t = Take("a\x1b[1;2Rb\x1b", {3}, false);
  EXPECT_EQ(t.keys, "a\x1b[1;2Rb\x1b");
  EXPECT_FALSE(t.answered);
}

}  // namespace
