// Placeholder Linux host until the terminal layer is built: no drawing, no keyboard.
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "platform/console.h"
#include "platform/host.h"
#include "platform/linux.h"

void LinuxDoorHostStart() {}
void Intr(uint8_t, Regs&) {}
void HostBeep() {}
void HostSound(uint16_t) {}
void HostNoSound() {}
void HostSetCursorShape(uint8_t, uint8_t) {}
// The unsigned factor keeps the product in range: the longest delay, 65535 ms, becomes 65,535,000
// microseconds. A signal handler that runs meanwhile can end the sleep early.
void HostDelay(uint16_t ms) { usleep(ms * 1000u); }
TimeOfDay HostTimeOfDay() {
  time_t t = time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  TimeOfDay d;
  d.hour = static_cast<uint16_t>(tm.tm_hour);
  d.minute = static_cast<uint16_t>(tm.tm_min);
  d.second = static_cast<uint16_t>(tm.tm_sec);
  return d;
}
void HostPollKeyboard() {}
// No key can ever arrive here, so a wait reports the keyboard gone instead of blocking.
void HostWaitKeyboard() { ConsoleKeyboardGone(); }
// Sleeps 10 ms, so a loop that polls through this does not spin.
void HostReleaseTimeSlice() { usleep(10000); }
void HostSetLocalRun(bool) {}
void HostSysopLog(const Text&) {}
void LinuxNoteLinkDescriptors(int, int) {}
