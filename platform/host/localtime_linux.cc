#include "platform/host/localtime_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int64_t kDay = 86400;
constexpr char kDefaultZone[] = "/etc/localtime";
constexpr char kZoneDir[] = "/usr/share/zoneinfo";
constexpr off_t kLargestZoneFile = 1 << 20;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, LocalTime& t) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t.year = static_cast<int>(yoe + era * 400 + (t.month <= 2));
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

bool IsLeapYear(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// --- POSIX TZ strings, parsed as the C library parses them (its quirks included: hours
// of an offset capped at 24, minutes and seconds at 59, numbers read as unsigned short).

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A run of digits as an unsigned short; false when there is none.
bool ReadShort(const char*& p, unsigned& value) {
  if (!IsDigit(*p)) return false;
  uint16_t v = 0;
  while (IsDigit(*p)) v = static_cast<uint16_t>(v * 10 + (*p++ - '0'));
  value = v;
  return true;
}

// hh[:mm[:ss]]: how many fields were read; `p` ends after the last.
int ReadClock(const char*& p, unsigned& hh, unsigned& mm, unsigned& ss) {
  if (!ReadShort(p, hh)) return 0;
  const char* q = p;
  if (*q != ':' || !ReadShort(++q, mm)) return 1;
  p = q;
  if (*q != ':' || !ReadShort(++q, ss)) return 2;
  p = q;
  return 3;
}

bool ParseZoneName(const char*& tz) {
  const char* p = tz;
  while (IsAlpha(*p)) ++p;
  if (p - tz < 3) {
    p = tz;
    if (*p++ != '<') return false;
    const char* start = p;
    while (IsAlpha(*p) || IsDigit(*p) || *p == '+' || *p == '-') ++p;
    if (*p++ != '>' || p - start - 1 < 3) return false;
  }
  tz = p;
  return true;
}

bool ParseOffset(const char*& tz, bool standard, int32_t& offset, int32_t stdOffset) {
  if (standard && *tz != '+' && *tz != '-' && !IsDigit(*tz)) return false;
  int32_t sign = -1;  // the string counts west of UTC
  if (*tz == '+' || *tz == '-') sign = *tz++ == '-' ? 1 : -1;
  unsigned hh = 0, mm = 0, ss = 0;
  if (ReadClock(tz, hh, mm, ss) > 0) {
    offset = sign * static_cast<int32_t>(std::min(ss, 59u) + std::min(mm, 59u) * 60 +
                                         std::min(hh, 24u) * 3600);
  } else if (standard) {
    offset = 0;
    return false;
  } else {
    offset = stdOffset + 3600;  // daylight time is an hour ahead unless told
  }
  return true;
}

// ",date[/time]" of a change; a missing date is the United States' rule since 2007. As
// with the C library, a change that does not parse keeps what was read of it.
bool ParseChange(const char*& tz, bool first, TimeZone::Change& c) {
  const char* p = tz + (*tz == ',');
  if (*p == 'J' || IsDigit(*p)) {
    c.kind = *p == 'J' ? TimeZone::Change::kJulian1 : TimeZone::Change::kJulian0;
    if (c.kind == TimeZone::Change::kJulian1 && !IsDigit(*++p)) return false;
    unsigned long d = 0;
    while (IsDigit(*p) && d <= 365) d = d * 10 + (*p++ - '0');
    if (d > 365 || (c.kind == TimeZone::Change::kJulian1 && d == 0)) return false;
    c.day = static_cast<int>(d);
  } else if (*p == 'M') {
    c.kind = TimeZone::Change::kMonthWeekDay;
    unsigned v = 0;
    ++p;
    if (!ReadShort(p, v)) return false;
    c.month = static_cast<int>(v);
    if (*p++ != '.' || !ReadShort(p, v)) return false;
    c.week = static_cast<int>(v);
    if (*p++ != '.' || !ReadShort(p, v)) return false;
    c.day = static_cast<int>(v);
    if (c.month < 1 || c.month > 12 || c.week < 1 || c.week > 5 || c.day > 6) return false;
  } else if (*p == '\0') {
    c.kind = TimeZone::Change::kMonthWeekDay;
    c.month = first ? 3 : 11;
    c.week = first ? 2 : 1;
    c.day = 0;
  } else {
    return false;
  }
  if (*p != '\0' && *p != '/' && *p != ',') return false;
  if (*p == '/') {
    if (*++p == '\0') return false;
    const bool negative = *p == '-';
    p += negative;
    unsigned hh = 2, mm = 0, ss = 0;
    ReadClock(p, hh, mm, ss);
    c.second = (negative ? -1 : 1) * static_cast<int32_t>(hh * 3600 + mm * 60 + ss);
  } else {
    c.second = 2 * 3600;
  }
  tz = p;
  return true;
}

// The rule of a TZ string; a string whose standard time does not parse leaves UTC.
void ParseRule(const char* tz, TimeZone& z) {
  z.stdOffset = z.dstOffset = 0;
  z.start = z.end = TimeZone::Change();
  if (!ParseZoneName(tz) || !ParseOffset(tz, true, z.stdOffset, 0)) {
    z.stdOffset = 0;
    return;
  }
  if (*tz == '\0') {
    z.dstOffset = z.stdOffset;
    return;
  }
  if (ParseZoneName(tz)) ParseOffset(tz, false, z.dstOffset, z.stdOffset);
  if (ParseChange(tz, true, z.start)) ParseChange(tz, false, z.end);
}

// The moment (UTC) a change happens in `year`, given the offset in force before it. As
// the C library counts: a year before 1971 takes its changes at the moments of 1970's.
int64_t ChangeAt(const TimeZone::Change& c, int64_t year, int32_t offsetBefore) {
  int64_t t = year > 1970 ? DaysFromCivil(year, 1, 1) * kDay : 0;
  switch (c.kind) {
    case TimeZone::Change::kJulian1:
      t += (c.day - 1) * kDay;
      if (c.day >= 60 && IsLeapYear(year)) t += kDay;
      break;
    case TimeZone::Change::kJulian0:
      t += c.day * kDay;
      break;
    case TimeZone::Change::kMonthWeekDay: {
      const int month = std::clamp(c.month, 1, 12);  // a change that did not parse
      const int64_t first = DaysFromCivil(year, month, 1);
      const int64_t length =
          (month == 12 ? DaysFromCivil(year + 1, 1, 1) : DaysFromCivil(year, month + 1, 1)) - first;
      const int64_t weekday = ((first + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
      int64_t d = c.day - weekday;
      if (d < 0) d += 7;
      for (int i = 1; i < c.week && d + 7 < length; ++i) d += 7;
      t += (first - DaysFromCivil(year, 1, 1) + d) * kDay;
      break;
    }
  }
  return t - offsetBefore + c.second;
}

int32_t RuleOffset(const TimeZone& z, int64_t t) {
  LocalTime utc;
  CivilFromDays(FloorDiv(t, kDay), utc);
  const int64_t start = ChangeAt(z.start, utc.year, z.stdOffset);
  const int64_t end = ChangeAt(z.end, utc.year, z.dstOffset);
  // South of the equator daylight time spans the turn of the year.
  const bool dst = start > end ? (t < end || t >= start) : (t >= start && t < end);
  return dst ? z.dstOffset : z.stdOffset;
}

// --- Zone files (TZif, versions 1 to 4).

uint32_t Be32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
int64_t BeTime(const unsigned char* p, int width) {
  if (width == 4) return static_cast<int32_t>(Be32(p));
  return static_cast<int64_t>(static_cast<uint64_t>(Be32(p)) << 32 | Be32(p + 4));
}

struct Counts {
  uint64_t isut, isstd, leap, time, type, chars;
  uint64_t Block(int width) const {
    return time * (width + 1) + type * 6 + chars + leap * (width + 4) + isstd + isut;
  }
};

bool ReadHeader(const std::string& d, size_t at, Counts& c) {
  if (d.size() < at + 44 || d.compare(at, 4, "TZif") != 0) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(d.data()) + at + 20;
  c = {Be32(p), Be32(p + 4), Be32(p + 8), Be32(p + 12), Be32(p + 16), Be32(p + 20)};
  return true;
}

bool ParseZoneFile(const std::string& d, TimeZone& z) {
  Counts c;
  if (!ReadHeader(d, 0, c)) return false;
  size_t at = 44;
  int width = 4;
  if (d[4] != '\0') {  // a 64-bit block follows the 32-bit one
    at += c.Block(4);
    if (at > d.size() || !ReadHeader(d, at, c)) return false;
    at += 44;
    width = 8;
  }
  if (c.type == 0 || d.size() - at < c.Block(width)) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(d.data()) + at;
  z.transitions.resize(c.time);
  for (auto& t : z.transitions) t = BeTime(p, width), p += width;
  z.typeOf.assign(p, p + c.time);
  p += c.time;
  z.types.resize(c.type);
  for (auto& t : z.types) {
    if (p[4] > 1 || p[5] >= c.chars) return false;
    t = {static_cast<int32_t>(Be32(p)), p[4] == 1};
    p += 6;
  }
  for (uint8_t i : z.typeOf)
    if (i >= c.type) return false;
  p += c.chars;
  z.leaps.resize(c.leap);
  for (auto& l : z.leaps) {
    l = {BeTime(p, width), static_cast<int32_t>(Be32(p + width))};
    p += width + 4;
  }
  at += c.Block(width);
  // The footer: a TZ string for the times after the last transition, between a newline
  // and the file's last byte. The C library takes no file of a later version that has
  // less than two bytes after its data.
  if (width == 8) {
    if (d.size() - at < 2) return false;
    if (d[at] == '\n' && d.size() - at > 2) {
      const std::string footer = d.substr(at + 1, d.size() - at - 2);
      if (footer[0] != '\0') {
        z.hasRule = true;
        ParseRule(footer.c_str(), z);
      }
    }
  }
  z.fromFile = true;
  return true;
}

bool ReadZoneFile(const std::string& path, std::string& data) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kLargestZoneFile;
  if (ok) {
    data.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < data.size()) {
      const ssize_t n = read(fd, &data[got], data.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    data.resize(got);
  }
  close(fd);
  return ok;
}

TimeZone* gZone = nullptr;  // the process's, once loaded

}  // namespace

TimeZone LoadTimeZone(const char* tz) {
  TimeZone z;
  std::string name = tz == nullptr ? kDefaultZone : *tz == '\0' ? "Universal" : tz;
  if (name[0] == ':') name.erase(0, 1);
  if (!name.empty()) {
    std::string path = name;
    if (path[0] != '/') {
      const char* dir = std::getenv("TZDIR");
      path = std::string(dir && *dir ? dir : kZoneDir) + "/" + name;
    }
    std::string data;
    if (ReadZoneFile(path, data) && ParseZoneFile(data, z)) return z;
    z = TimeZone();
  }
  if (!name.empty() && name != kDefaultZone) ParseRule(name.c_str(), z);
  return z;
}

LocalTime ZoneLocalTime(const TimeZone& z, int64_t t) {
  int32_t offset;
  if (!z.fromFile) {
    offset = RuleOffset(z, t);
  } else if (z.transitions.empty() || t < z.transitions[0]) {
    // Before the first transition: the first standard-time type.
    size_t i = 0;
    while (i < z.types.size() && z.types[i].dst) ++i;
    offset = z.types[i == z.types.size() ? 0 : i].utcOffset;
  } else if (t >= z.transitions.back()) {
    offset = z.hasRule ? RuleOffset(z, t) : z.types[z.typeOf.back()].utcOffset;
  } else {
    const size_t i =
        std::upper_bound(z.transitions.begin(), z.transitions.end(), t) - z.transitions.begin();
    offset = z.types[z.typeOf[i - 1]].utcOffset;
  }
  // Leap seconds (the "right/" zones): the correction of the last one at or before t, and
  // the 60th second at the moment one is inserted.
  int32_t correction = 0;
  int extra = 0;
  size_t i = z.leaps.size();
  while (i > 0 && t < z.leaps[i - 1].at) --i;
  if (i > 0) {
    --i;
    correction = z.leaps[i].correction;
    if (t == z.leaps[i].at && correction > (i == 0 ? 0 : z.leaps[i - 1].correction)) {
      extra = 1;
      while (i > 0 && z.leaps[i].at == z.leaps[i - 1].at + 1 &&
             z.leaps[i].correction == z.leaps[i - 1].correction + 1) {
        ++extra;
        --i;
      }
    }
  }
  LocalTime r;
  const int64_t local = t + offset - correction;
  const int64_t days = FloorDiv(local, kDay);
  const int64_t second = local - days * kDay;
  CivilFromDays(days, r);
  r.hour = static_cast<int>(second / 3600);
  r.minute = static_cast<int>(second / 60 % 60);
  r.second = static_cast<int>(second % 60) + extra;
  r.utcOffset = offset;
  return r;
}

LocalTime LocalTimeAt(int64_t utcSeconds) {
  if (!gZone) gZone = new TimeZone(LoadTimeZone(std::getenv("TZ")));
  return ZoneLocalTime(*gZone, utcSeconds);
}
