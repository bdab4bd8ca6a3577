/*
 * Checks the length limit of the Text string type and, from a table, how ParseInt turns text into
 * a 32-bit value or an error position.
 */
#include <gtest/gtest.h>

#include "platform/pc/text.h"

namespace {

TEST(TextTest, JoinIsCutAt255) {
  Text a(std::string(200, 'a'));
  Text b(std::string(100, 'b'));
  Text joined = a + b;
  EXPECT_EQ(joined.Length(), 255);
  EXPECT_EQ(joined[199], 'a');
  EXPECT_EQ(joined[200], 'b');
  EXPECT_EQ(Text(std::string(300, 'x')).Length(), 255);
}

struct ParseCase {
  const char* text;
  int32_t value;
  // 0 for success, else the place of the offending character counted from 1, or one past the end
  // if the text stops too early: "$" gives 2.
  uint16_t errorPos;
};

TEST(ParseIntTest, Table) {
  // Hex may fill all 32 bits, so $FFFFFFFF is -1, while decimal must fit the signed range.
  const ParseCase cases[] = {
      {"0", 0, 0},
      {"20", 20, 0},
      {"   42", 42, 0},
      {"+9", 9, 0},
      {"-1", -1, 0},
      {"$14", 20, 0},
      {"$ff", 255, 0},
      {"-$10", -16, 0},
      {"$FFFFFFFF", -1, 0},
      {"$000000001", 1, 0},  // leading zeros need no bits
      {"2147483647", 2147483647, 0},
      {"-2147483648", INT32_MIN, 0},
      {"", 0, 1},
      {"   ", 0, 4},
      {"-", 0, 2},
      {"$", 0, 2},
      {"+$", 0, 3},
      {"12 ", 0, 3},   // a trailing blank fails at the blank
      {"\t5", 0, 1},   // TAB is no blank
      {"1x2", 0, 2},
      {"ten", 0, 1},
      {"10a", 0, 3},
      {"2147483648", 0, 10},
      {"-2147483649", 0, 11},
      {"$100000000", 0, 10},
      {"$1G", 0, 3},
      {"1A", 0, 2},    // no hex without "$"
      {"--1", 0, 2},
  };
  for (const ParseCase& c : cases) {
    ParsedInt p = ParseInt(std::string_view(c.text));
    EXPECT_EQ(p.value, c.value) << '"' << c.text << '"';
    EXPECT_EQ(p.errorPos, c.errorPos) << '"' << c.text << '"';
  }
}

}  // namespace
