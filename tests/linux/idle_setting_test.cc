// DONORCHECK_IDLE_MINUTES as the Linux side reads it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/pc/host.h"

namespace {

TEST(IdleSetting, MinutesOrOff) {
  struct Case {
    const char* value;  // nullptr: unset
    int32_t minutes;    // -1: nothing usable set, the door's default holds
  } cases[] = {
      {nullptr, -1},    {"", -1},      {"0", 0},       {"10", 10}, {" 15\t", 15},
      {"65535", 65535}, {"65536", -1}, {"99999", -1},  {"-5", -1}, {"5m", -1},
      {"$10", -1},      {"1e3", -1},   {"000030", 30}, {"00", 0},  {"0000000000070000", -1},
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
  unsetenv("DONORCHECK_IDLE_MINUTES");
}

}  // namespace
