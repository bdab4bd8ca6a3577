// The status line on screen row 25 and the caller's time accounting.
#pragma once

#include <cstdint>

#include "door/sessionlog.h"
#include "platform/pc/text.h"

void WriteStatusText(uint8_t col, uint8_t row, const Text& text, uint8_t fg, uint8_t bg);
void DrawStatusLine();
void ElapsedTime(int32_t nowHour, int32_t nowMinute, int32_t nowSecond, int32_t startHour,
                 int32_t startMinute, int32_t startSecond, uint16_t& hours, uint16_t& minutes,
                 uint16_t& seconds);
int16_t MinutesLeft();
void RestoreCursorShape();
// The time-out's path: the message, then the program ends with code 0.
[[noreturn]] void TimeOut(SessionEnd how);
// The inactivity time-out, with the status refresh: a caller who pressed no key for
// Session.idleMinutes is warned kIdleWarnSeconds before, then put out through TimeOut.
void CheckIdle();
// A remote run's time-out when the sysop sets none, and the warning's lead. Five whole
// minutes, the setting's own unit, is longer than anything the door asks a caller to
// read; half a minute lets one who glances back read the line and press a key.
constexpr uint16_t kDefaultIdleMinutes = 5;
constexpr uint16_t kIdleWarnSeconds = 30;
