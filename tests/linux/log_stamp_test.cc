// The log's date and time stamps against the C library's own local time, for zone files
// and for TZ strings with and without rules.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <string>

#include "platform/process/sysoplog_linux.h"

namespace {

std::string LibraryStamp(time_t t) {
  tm local;
  char buf[48];
  if (!localtime_r(&t, &local) || strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S ", &local) == 0)
    return "";
  return buf;
}

class LogStampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    hadTz_ = tz != nullptr;
    if (tz) oldTz_ = tz;
  }
  void TearDown() override {
    if (hadTz_)
      setenv("TZ", oldTz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  bool hadTz_ = false;
  std::string oldTz_;
};

// Every half hour of 2027 and the days around its changes of daylight time: strings
// without rules take the C library's default rules, which a reader of its own got wrong.
TEST_F(LogStampTest, EqualsLocaltimeForZonesAndTzStrings) {
  const char* zones[] = {"CET-1CEST",
                         "GMT0BST",
                         "AEST-10AEDT",
                         "EST5EDT",
                         "CET-1CEST,M3.5.0,M10.5.0/3",
                         "<+0330>-3:30",
                         "UTC0",
                         "Europe/Berlin",
                         ":Europe/London",
                         "Australia/Sydney",
                         "America/New_York",
                         "Asia/Kolkata"};
  const time_t from = 1798761600;  // 2027-01-01 00:00:00 UTC
  const time_t to = from + 365 * 86400;
  for (const char* zone : zones) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    tzset();
    int mismatches = 0;
    for (time_t t = from; t < to && mismatches < 3; t += 1800 + 7) {
      const std::string expected = LibraryStamp(t);
      ASSERT_FALSE(expected.empty());
      if (LinuxLogStamp(t) != expected) {
        ++mismatches;
        ADD_FAILURE() << "at " << t << ": " << LinuxLogStamp(t) << "against " << expected;
      }
    }
  }
}

// A stamp is the local time, not UTC: 12:00 UTC is 13:00 in Berlin's winter.
TEST_F(LogStampTest, IsLocalTime) {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  EXPECT_EQ(LinuxLogStamp(1798804800), "2027-01-01 13:00:00 ");  // 12:00 UTC
  EXPECT_EQ(LinuxLogStamp(1814529600), "2027-07-02 14:00:00 ");  // 12:00 UTC, summer
}

}  // namespace
