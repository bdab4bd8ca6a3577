// The local time of the door's clock and of the log's stamps, in the zone that TZ (or
// /etc/localtime) names, taken the way the C library's localtime_r takes it. The door's
// own because the C library's time-zone code links its scanf and every floating-point
// parser with it (about 105 KB of code in every door).
#pragma once

#include <cstdint>
#include <vector>

struct LocalTime {
  int year = 1970, month = 1, day = 1;   // month 1-12, day 1-31
  int hour = 0, minute = 0, second = 0;  // second 60 in a leap second
  int32_t utcOffset = 0;                 // seconds east of UTC
};

// A zone: the transitions of a zone file, and the rule of a POSIX TZ string (TZ's own, or
// the one a zone file gives for the times after its last transition).
struct TimeZone {
  struct Type {
    int32_t utcOffset;
    bool dst;
  };
  struct Leap {
    int64_t at;
    int32_t correction;
  };
  // A change of the rule: day kind J (1-365, no 29 February), plain (0-365) or M (month,
  // week, weekday), and the second of the local day it happens at.
  struct Change {
    enum Kind : uint8_t { kJulian1, kJulian0, kMonthWeekDay } kind = kJulian0;
    int month = 0, week = 0, day = 0;
    int32_t second = 0;
  };
  bool fromFile = false;
  std::vector<int64_t> transitions;
  std::vector<uint8_t> typeOf;  // the type each transition starts
  std::vector<Type> types;
  std::vector<Leap> leaps;
  bool hasRule = false;  // a file's own rule for after its last transition
  // The rule: standard and daylight offsets (east of UTC), and when daylight time starts
  // and ends (both zero: no daylight time).
  int32_t stdOffset = 0, dstOffset = 0;
  Change start, end;
};

// The zone that a TZ value names (nullptr: TZ is not set): a zone file, by its path or its
// name under TZDIR (else the system's zone directory); failing that a POSIX TZ string;
// failing that UTC.
TimeZone LoadTimeZone(const char* tz);

// The local time in `zone` at `utcSeconds` since the epoch.
LocalTime ZoneLocalTime(const TimeZone& zone, int64_t utcSeconds);

// The local time at `utcSeconds` in the process's zone, which the first call loads from
// TZ (the C library too reads TZ for localtime_r once).
LocalTime LocalTimeAt(int64_t utcSeconds);
