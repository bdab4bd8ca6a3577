#include "door/status.h"

#include "door/output.h"
#include "door/pipe.h"
#include "door/session.h"
#include "platform/pc/console.h"
#include "platform/pc/exit.h"
#include "platform/pc/host.h"

namespace {

constexpr uint8_t kStatusRow = 25;
constexpr uint8_t kDotColour = 3;
constexpr uint8_t kDot = 250;
constexpr uint8_t kMinutesColumn = 73;
// Columns 73 to 80: the widest usual minutes text and the cell after it, so that a text
// shorter than the one before it leaves nothing of the old one behind.
constexpr int kMinutesCells = 8;

Text MinutesText(int16_t m) {
  Text t;
  int v = m;
  if (v < 0) {
    t.Append('-');
    v = -v;
  }
  char digits[6];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) t.Append(static_cast<uint8_t>(digits[--n]));
  t += m <= 99 ? " mins" : "mins";
  while (t.Length() < kMinutesCells) t.Append(' ');
  return t;
}

void DrawStaticPart() {
  uint8_t fg = Session.statusFg, bg = Session.statusBg;
  Text dot3;
  dot3.Append(' ');
  dot3.Append(kDot);
  dot3.Append(' ');
  Text blanks;
  for (int i = 0; i < kScreenColumns; ++i) blanks.Append(' ');
  WriteStatusText(1, kStatusRow, blanks, fg, bg);
  WriteStatusText(1, kStatusRow, " Node #" + IntToText(Session.nodeNumber), fg, bg);
  WriteStatusText(10, kStatusRow, Text::Char(kDot), kDotColour, bg);
  WriteStatusText(12, kStatusRow, Session.userFullName, fg, bg);
  WriteStatusText(43, kStatusRow, dot3, kDotColour, bg);
  WriteStatusText(46, kStatusRow, "ALT-C to Chat", fg, bg);
  WriteStatusText(59, kStatusRow, dot3, kDotColour, bg);
  WriteStatusText(62, kStatusRow, "Time Left:", fg, bg);
}

// Milliseconds from now until a refresh could show or decide something new: the minutes
// left change (and the time limit can strike) only when a whole minute since the start
// second is complete, the idle limit only once its seconds have passed without a key.
// The warning is still to come: a limit longer than its lead, and no warning since the
// last key.
bool IdleWarningDue() {
  return !Session.idleWarned && Session.idleMinutes * 60u > kIdleWarnSeconds;
}

long long StatusSteadyMs() {
  const TimeOfDay now = GetTimeOfDay();
  uint16_t h, m, s;
  ElapsedTime(now.hour, now.minute, now.second, Session.startHour, Session.startMinute,
              Session.startSecond, h, m, s);
  const long long intoSecond = now.hundredths * 10LL;
  // A clock behind the start time gives no seconds to count on: the next second.
  long long ms = (s < 60 ? 60 - s : 1) * 1000LL - intoSecond;
  if (Session.idleMinutes) {
    int32_t since = now.hour * 3600 + now.minute * 60 + now.second - Session.idleLastSecond;
    if (since < 0) since += 24 * 3600;
    long long left = Session.idleMinutes * 60LL - Session.idleSeconds - since;
    if (IdleWarningDue()) left -= kIdleWarnSeconds;
    const long long idleMs = left * 1000 - intoSecond;
    if (idleMs < ms) ms = idleMs;
  }
  return ms < 0 ? 0 : ms;
}

}  // namespace

void WriteStatusText(uint8_t col, uint8_t row, const Text& text, uint8_t fg, uint8_t bg) {
  uint8_t attr = static_cast<uint8_t>(bg * 16 + fg);
  uint8_t* cells = ScreenBuffer();
  int cell = (row - 1) * kScreenColumns + (col - 1);
  for (int i = 0; i < text.Length(); ++i, ++cell) {
    if (cell >= kScreenColumns * kScreenRows) break;
    if (cell < 0) continue;  // row or column 0 lies before the buffer
    cells[cell * 2] = text[i];
    cells[cell * 2 + 1] = attr;
  }
}

void DrawStatusLine() {
  if (Session.statusRedraw) {
    DrawStaticPart();
    Session.statusRedraw = false;
  }
  const int16_t left = MinutesLeft();
  WriteStatusText(kMinutesColumn, kStatusRow, MinutesText(left), Session.statusFg,
                  Session.statusBg);
  HostNoteMinutesLeft(left);

  if (MinutesLeft() < Session.timeOutThreshold && Session.timeCheckEnabled)
    TimeOut(SessionEnd::kTimeOut);
  if (Session.idleMinutes) CheckIdle();
  HostNoteStatusSteadyMs(StatusSteadyMs());
}

void TimeOut(SessionEnd how) {
  static constexpr Text kBuiltIn("Your ran outta time!");
  RestoreCursorShape();
  if (Session.timeOutMessage.Empty())
    ConsoleWriteLn(kBuiltIn);
  else
    WritePipeLn(Session.timeOutMessage);
  HostSysopLog(kBuiltIn);
  SessionEnded(how);
  DoorNewLine();
  ProgramHalt(0);
}

void CheckIdle() {
  const TimeOfDay now = GetTimeOfDay();
  const int32_t second = now.hour * 3600 + now.minute * 60 + now.second;
  int32_t step = second - Session.idleLastSecond;
  if (step < 0) step += 24 * 3600;  // past midnight
  // Checks come about once a second while the door waits; a longer step is the clock
  // being set, which must not put a caller out.
  if (step > 3600) step = 0;
  Session.idleLastSecond = second;
  if (Session.keySinceIdleCheck) {
    Session.keySinceIdleCheck = false;
    Session.idleSeconds = 0;
    Session.idleWarned = false;
    return;
  }
  Session.idleSeconds += static_cast<uint32_t>(step);
  const uint32_t limit = Session.idleMinutes * 60u;
  if (Session.idleSeconds >= limit) TimeOut(SessionEnd::kIdleTimeOut);
  if (IdleWarningDue() && Session.idleSeconds >= limit - kIdleWarnSeconds) {
    Session.idleWarned = true;  // first: the line's own send may wait and refresh again
    DoorNewLine();
    DoorWriteLn("Are you there? Press a key within " + IntToText(kIdleWarnSeconds) +
                " seconds or you go back to the BBS.");
  }
}

void ElapsedTime(int32_t nowHour, int32_t nowMinute, int32_t nowSecond, int32_t startHour,
                 int32_t startMinute, int32_t startSecond, uint16_t& hours, uint16_t& minutes,
                 uint16_t& seconds) {
  if (nowHour < startHour) nowHour += 24;  // run past midnight
  int32_t d = (nowHour * 3600 + nowMinute * 60 + nowSecond) -
              (startHour * 3600 + startMinute * 60 + startSecond);
  hours = static_cast<uint16_t>(d >= 3600 ? d / 3600 : 0);
  d -= (d / 3600) * 3600;
  minutes = static_cast<uint16_t>(d >= 60 ? d / 60 : 0);
  d -= (d / 60) * 60;
  seconds = static_cast<uint16_t>(d);
}

int16_t MinutesLeft() {
  TimeOfDay now = GetTimeOfDay();
  uint16_t h, m, s;
  ElapsedTime(now.hour, now.minute, now.second, Session.startHour, Session.startMinute,
              Session.startSecond, h, m, s);
  return static_cast<int16_t>(Session.minutesAllowed - (h * 60 + m));
}

void RestoreCursorShape() { SetCursorShape(6, 7); }
