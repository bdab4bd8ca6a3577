// DONORCHECK_IDLE_MINUTES as the Linux side reads it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/pc/host.h"

namespace {

// Puts each table value in the environment and calls HostIdleMinutes in one process, so a cached
// first answer would fail.
TEST(IdleSetting, MinutesOrOff) {
  struct Case {
    const char* value;  // nullptr: unset
    // 0 means off; 70000 must give that, not wrap to 4464.
    uint16_t minutes;
  } cases[] = {
      {nullptr, 0}, {"", 0},     {"0", 0},       {"10", 10},  {" 15\t", 15},
      {"65535", 65535}, {"65536", 0}, {"99999", 0}, {"-5", 0}, {"5m", 0},
      {"$10", 0},   {"1e3", 0},  {"000030", 30}, {"00", 0}, {"0000000000070000", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("DONORCHECK_IDLE_MINUTES", c.value, 1);
    } else {
      unsetenv("DONORCHECK_IDLE_MINUTES");
    }
    EXPECT_EQ(HostIdleMinutes(), c.minutes);
  }
  // Later tests in this process would otherwise inherit the last value.
  unsetenv("DONORCHECK_IDLE_MINUTES");
}

}  // namespace
