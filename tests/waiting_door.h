// The session fields that the wait loops, the status line and the chat read, as start-up
// leaves them, for tests that call those operations without a whole start-up.
#pragma once

#include "door/session.h"
#include "platform/pc/console.h"
#include "tests/sim/sim.h"

inline void PrepareWaitingDoor(sim::Machine& m, bool local, bool ansi = false) {
  Session.localMode = local;
  Session.ansiEnabled = ansi;
  Session.statusLineEnabled = true;
  Session.statusRedraw = false;
  Session.statusFg = 14;
  Session.statusBg = 5;
  Session.minutesAllowed = 60;
  Session.startHour = m.startTime.hour;
  Session.startMinute = m.startTime.minute;
  Session.startSecond = m.startTime.second;
  Session.timeCheckEnabled = true;
  Session.timeOutThreshold = 1;
  Session.currentFg = 7;
  Session.lineCount = 1;
  ConsoleWindow(1, 1, 80, 24);
}
