// The door's local time against the C library's localtime_r, for the same TZ values: zone
// files (by name, by path, with leap seconds, damaged, of the first version), POSIX TZ
// strings of every form, and the values that leave UTC.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/host/localtime_linux.h"

namespace {

constexpr char kZoneDir[] = "/usr/share/zoneinfo";

// The C library's answer at `t`, in the zone TZ names now (after tzset).
LocalTime LibraryLocalTime(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm;
  LocalTime r;
  if (!localtime_r(&tt, &tm)) return r;
  r.year = tm.tm_year + 1900;
  r.month = tm.tm_mon + 1;
  r.day = tm.tm_mday;
  r.hour = tm.tm_hour;
  r.minute = tm.tm_min;
  r.second = tm.tm_sec;
  r.utcOffset = static_cast<int32_t>(tm.tm_gmtoff);
  return r;
}

std::string Show(const LocalTime& l) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d %+d", l.year, l.month, l.day,
                l.hour, l.minute, l.second, l.utcOffset);
  return buf;
}

bool Same(const LocalTime& a, const LocalTime& b) { return Show(a) == Show(b); }

class LocalTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    hadTz_ = tz != nullptr;
    if (tz) oldTz_ = tz;
    unsetenv("TZDIR");
  }
  void TearDown() override {
    if (hadTz_)
      setenv("TZ", oldTz_.c_str(), 1);
    else
      unsetenv("TZ");
    unsetenv("TZDIR");
    tzset();
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_);
  }

  // Compares the two over 1901-2100 in steps of a little under a day and a half, and one
  // second either side of every change of offset the steps come across (found by halving
  // the step); at most one failure is reported per TZ value.
  void ExpectSameAsLibrary(const char* tz) {
    if (tz)
      setenv("TZ", tz, 1);
    else
      unsetenv("TZ");
    tzset();
    const TimeZone zone = LoadTimeZone(tz);
    const std::string what = tz ? std::string("TZ=\"") + tz + "\"" : "TZ unset";
    auto check = [&](int64_t t) {
      const LocalTime ours = ZoneLocalTime(zone, t), theirs = LibraryLocalTime(t);
      if (Same(ours, theirs)) return true;
      ADD_FAILURE() << what << " at " << t << ": " << Show(ours) << ", the C library "
                    << Show(theirs);
      return false;
    };
    constexpr int64_t kFrom = -2145916800;  // 1902-01-01
    constexpr int64_t kTo = 4102444800;     // 2100-01-01
    constexpr int64_t kStep = 123457;
    int64_t before = kFrom;
    int32_t offsetBefore = ZoneLocalTime(zone, before).utcOffset;
    for (int64_t t = kFrom + kStep; t < kTo; before = t, t += kStep) {
      if (!check(t)) return;
      const int32_t offset = ZoneLocalTime(zone, t).utcOffset;
      if (offset == offsetBefore) continue;
      int64_t lo = before, hi = t;  // the change lies in (lo, hi]
      while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        (ZoneLocalTime(zone, mid).utcOffset == offsetBefore ? lo : hi) = mid;
      }
      for (int64_t s = hi - 2; s <= hi + 1; ++s)
        if (!check(s)) return;
      offsetBefore = offset;
    }
    for (const TimeZone::Leap& l : zone.leaps)
      for (int64_t s = l.at - 2; s <= l.at + 2; ++s)
        if (!check(s)) return;
  }

  std::string Scratch() {
    if (scratch_.empty()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "door-tz-XXXXXX").string();
      EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
      scratch_ = tmpl;
    }
    return scratch_;
  }

  bool hadTz_ = false;
  std::string oldTz_, scratch_;
};

bool HaveZoneFiles() { return std::filesystem::exists(std::string(kZoneDir) + "/Europe/Berlin"); }

TEST_F(LocalTimeTest, PosixStringsAsTheLibraryReadsThem) {
  for (const char* tz : {
           "UTC0",
           "JST-9",
           "EST5EDT,M3.2.0,M11.1.0",
           "CET-1CEST,M3.5.0,M10.5.0/3",
           "NZST-12NZDT,M9.5.0,M4.1.0/3",  // daylight time across the new year
           "<+0330>-3:30",
           "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1",  // quoted names, negative times
           "AAA+5:45:30BBB+4:15,J60/1:02:03,J300/25",
           "XXX-2YYY,0,364/167",              // day numbers
           "ABC-14DEF-15,M1.1.0,M12.5.6/24",  // extremes
           "STD25:70:99",                     // fields beyond their range
           "GMT0BST,M3.5.0/1,M10.5.0",
           "EST5EDT4,M3.2.0/2:00:00,M11.1.0/2:00:00",
           "WART4WARST,J1/0,J365/25",  // daylight time all year
           "AB1",
           "<AB>1",
           "ABC",
           "ABC+",
           "ABC5DEF,M3.6.0,M11.1.0",
           "ABC5DEF,M3.2.7",  // malformed
           "ABC5DEF,J0,J1",
           "ABC5DEF,366,1",
           "ABC5DEF,M3.2.0/",
           "ABC5DEF,M3.2.0;M11.1.0",
           "ABC5DEF6,M3.2.0",  // an end of daylight time left out
       })
    ExpectSameAsLibrary(tz);
}

TEST_F(LocalTimeTest, ValuesThatLeaveUtc) {
  for (const char* tz : {"", ":", "Nowhere/Zone", "garbage", "/no/such/file"})
    ExpectSameAsLibrary(tz);
}

TEST_F(LocalTimeTest, ZoneFilesByNameAndPath) {
  if (!HaveZoneFiles()) GTEST_SKIP() << "no zone files in " << kZoneDir;
  ExpectSameAsLibrary(nullptr);  // the system's zone
  for (const char* tz : {
           "Europe/Berlin", ":Europe/Berlin", "/usr/share/zoneinfo/Asia/Tokyo", "America/New_York",
           "Australia/Sydney", "Asia/Kolkata", "Pacific/Chatham", "America/Sao_Paulo",
           "Africa/Casablanca", "Europe/Dublin", "America/St_Johns", "Pacific/Kiritimati",
           "Antarctica/Troll", "America/Adak", "EST5EDT", "UTC", "right/UTC",
           "right/Europe/London",  // leap seconds
       })
    ExpectSameAsLibrary(tz);
}

TEST_F(LocalTimeTest, ZoneFilesUnderTzdirDamagedOrOfTheFirstVersion) {
  if (!HaveZoneFiles()) GTEST_SKIP() << "no zone files in " << kZoneDir;
  std::ifstream in(std::string(kZoneDir) + "/Europe/Paris", std::ios::binary);
  const std::string paris((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(paris.size(), 44u);
  const std::string dir = Scratch();
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
  };
  // The first version's block alone: 32-bit times and no rule after the last transition.
  auto count = [&](int i) {
    const auto* p = reinterpret_cast<const unsigned char*>(paris.data()) + 20 + 4 * i;
    return static_cast<size_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
  };
  const size_t v1 =
      44 + count(3) * 5 + count(4) * 6 + count(5) + count(2) * 8 + count(1) + count(0);
  std::string first = paris.substr(0, v1);
  first[4] = '\0';
  write("First", first);
  write("Truncated", paris.substr(0, paris.size() / 2));
  write("Empty", "");
  std::filesystem::create_directory(dir + "/Dir");
  // The data with other footers: none, a newline alone, empty, cut short, not a rule.
  const std::string data = paris.substr(0, paris.rfind('\n', paris.size() - 2));
  const char* const footers[][2] = {{"NoFooter", ""},        {"Newline", "\n"},
                                    {"Empty2", "\n\n"},      {"OneByte", "\nX"},
                                    {"NoOffset", "\nXYZ0"},  {"Japan", "\nJST-9\n"},
                                    {"CutShort", "\nJST-9"}, {"TwoLines", "\nJST-9\nxx"},
                                    {"NotARule", "\nxx\n"},  {"NoNewline", "JST-9\n"}};
  for (const auto& f : footers) write(f[0], data + f[1]);
  setenv("TZDIR", dir.c_str(), 1);
  for (const char* tz : {"First", "Truncated", "Empty", "Dir"}) ExpectSameAsLibrary(tz);
  for (const auto& f : footers) ExpectSameAsLibrary(f[0]);
}

TEST_F(LocalTimeTest, TheProcessZoneIsReadOnce) {
  setenv("TZ", "JST-9", 1);
  EXPECT_EQ(LocalTimeAt(0).utcOffset, 9 * 3600);
  setenv("TZ", "EST5", 1);  // as localtime_r, which reads TZ once
  const LocalTime t = LocalTimeAt(0);
  EXPECT_EQ(Show(t), "1970-01-01 09:00:00 +32400");
}

}  // namespace
