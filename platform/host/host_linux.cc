// The PC's console services on Linux: time, speaker, keyboard, waits and the time-slice
// release, over the terminal layer (terminal_linux.h) and the wait core (wait_linux.h).
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "platform/consock/console_socket_linux.h"
#include "platform/link/fossil_linux.h"
#include "platform/link/port_setting_linux.h"
#include "platform/pc/console.h"
#include "platform/pc/host.h"
#include "platform/process/linux.h"
#include "platform/process/settings_linux.h"
#include "platform/process/stdio_hangup_linux.h"
#include "platform/process/sysoplog_linux.h"
#include "platform/process/wait_linux.h"
#include "platform/terminal/terminal_linux.h"

namespace {

// Clock readings, for the release rule below.
unsigned gClockReads = 0;
long long gLastClockMs = 0;

// The time-slice release. The door releases in a fixed rhythm between two readings of
// the clock (its status refresh): 40 releases per refresh in GetKey (one per 100 empty
// passes, a refresh per 4000), 2 in KeyWaiting (at its 500th and 5000th call). The
// passes in between are memory work only. So that the status line and the time limit
// stay current within about a second while an idle door sleeps nearly all the time, a
// cycle of kCycleMs is counted from each clock reading, and each release sleeps what is
// left of it. The first release after a reading sleeps the whole cycle (input ends the
// sleep at once; a later release then sleeps the rest), the cycle's other releases only
// take a gated look at the input (no system call), and the next reading comes about
// kCycleMs after the last: an idle door wakes once a second, not once per release.
// When the clock is not read (status line off), a cycle ends after twice as many
// releases as the last one had (100 before any is known), so the door still sleeps
// nearly all the time.
constexpr long long kCycleMs = 1000;
constexpr unsigned kReleasesWithoutClock = 100;
unsigned gSeenClockReads = 0;
// The longest sleep of a delay between two looks at the link (a serial line's DCD
// changes wake nothing).
constexpr long long kWatchSliceMs = 250;
long long gLastDisplayLookMs = 0;
unsigned gReleases = 0, gLastCycleReleases = 0;
long long gCycleStartMs = 0;
// A waiting door's refresh shows or decides something new only when the status line's
// minutes or the idle limit change, and everything else that can happen while it waits
// ends its sleep by itself: input on the link or the sysop's terminal, the terminal
// taking output again, a resize or a stop request (their signals), a watcher connecting.
// So its cycle lasts until the last refresh said something could change (the next
// minute, an idle limit), a few milliseconds past it so that the refresh lands in that
// second. Only a serial line's DCD (a change of it wakes nothing) and a watcher attached
// keep the cycle of a second.
long long gSteadyUntilMs = 0;
constexpr long long kSteadyPastMs = 2;
constexpr long long kLongestCycleMs = 61000;

bool NothingToWatchEachSecond() {
  if (FossilReadsModemLines() || FossilHoldsKeys()) return false;
  // A watcher that has gone (a probe of the node's socket by a starting door) is let go
  // by the flush that comes before every sleep: let it go now, before the sleep is chosen.
  WaitFlushAll();
  return !ConsoleSocketWatched();
}

}  // namespace

void LinuxDoorHostStart() {
  SettingsUseFile();
  SettingsUseCommandLine();
  SettingsSetReporter(LinuxSysopProblem);
  // Signals wait while the handlers go in: one inherited as ignored, caught for a moment
  // before it is put back, must not be acted on.
  sigset_t all, was;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &was);
  LinuxWatchHangupSignals();
  StdioHangupWatchStart();
  TerminalStart();
  sigprocmask(SIG_SETMASK, &was, nullptr);
}

void HostSetLocalRun(bool local) {
  if (local) StdioHangupWatchStop();  // the sysop's run: standard input/output is no caller
  TerminalSetLocalRun(local);
}
bool HostLocalKeyboard() { return TerminalHasKeyboard(); }

void HostBeep() {
  TerminalBell();
  ConsoleSocketBell();
}
void HostSound(uint16_t hz) {
  if (hz > 0) HostBeep();  // the terminal has no tones: one bell per tone
}
void HostNoSound() {}

void HostSetCursorShape(uint8_t first, uint8_t last) {
  // Bit 5 of the first scan line hides the cursor on a PC; any shape that shows one is
  // the terminal's own cursor, and the normal shape (6, 7) gives back its default form.
  bool visible = (first & 0x20) == 0 && first <= last;
  TerminalSetCursor(visible, visible);
  ConsoleSocketSetCursorVisible(visible);
}

void HostOfferConsole(uint8_t node, const Text& callerName, int16_t minutesLeft) {
  ConsoleSocketOffer(node, callerName.Str(), minutesLeft);
}
void HostNoteMinutesLeft(int16_t minutes) { ConsoleSocketNoteMinutesLeft(minutes); }

void HostDelay(uint16_t ms) {
  // Everything pending leaves first; the sleep watches the sources so that keys typed
  // meanwhile are queued (Ctrl-C becomes a pending break), as a PC's keyboard interrupt
  // would, and the link's input and output go on in the background. A lost carrier or a
  // stop request ends the door here, within a slice: a board must get its node back.
  // Before a link is open, a hang-up on standard input/output or a stop request ends the
  // pause instead, and the message that paused ends the run with its own exit code. The
  // caller may also be on a descriptor the board handed down, which the port setting
  // names: it is watched too (the setting read afresh, so that a node's section counts).
  if (StdioHangupWatching())
    for (int fd : PortSettingInheritedFds()) StdioHangupWatchAlso(fd);
  const long long deadline = WaitNowMs() + ms;
  WaitFlushAll();
  for (;;) {
    FossilEndIfLinkLost();
    if (StdioHangupEndsPause()) break;
    long long left = deadline - WaitNowMs();
    if (left <= 0) break;
    WaitForInput(static_cast<int>(left < kWatchSliceMs ? left : kWatchSliceMs));
  }
  TerminalCheckSignals();
}

void HostDisplayProgress() {
  const long long now = WaitNowMs();
  if (now - gLastDisplayLookMs < kPacedDrawMs) return;
  gLastDisplayLookMs = now;
  FossilEndIfLinkLost();
  // Without a terminal there is nothing to draw: no system call, unless a stop request
  // waits for the before-wait check of a local run.
  if (TerminalHeadless() && !LinuxHangupRequested()) return;
  WaitForInput(0);  // draws the console, takes the sysop's keys
  FossilEndIfLinkLost();
}

namespace {

constexpr long long kNsPerSecond = 1000000000LL;

long long ClockNs(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<long long>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

// The local time of day at the first reading (nanoseconds since the epoch, in that
// moment's UTC offset) and the monotonic clock then.
bool gDayBaseSet = false;
long long gDayBaseLocalNs = 0, gDayBaseMonoNs = 0;

}  // namespace

TimeOfDay HostTimeOfDay() {
  // During a run the time of day is the wall time at the first reading advanced by the
  // monotonic clock, in the UTC offset of that moment: a clock stepped back or forward
  // (a correction, a daylight-saving change) must not put a caller out or take minutes.
  const long long mono = ClockNs(CLOCK_MONOTONIC);
  if (!gDayBaseSet) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    const long long offset = localtime_r(&ts.tv_sec, &tm) ? tm.tm_gmtoff : 0;
    gDayBaseLocalNs = (static_cast<long long>(ts.tv_sec) + offset) * kNsPerSecond + ts.tv_nsec;
    gDayBaseMonoNs = mono;
    gDayBaseSet = true;
  }
  const long long local = gDayBaseLocalNs + (mono - gDayBaseMonoNs);
  long long secondOfDay = (local / kNsPerSecond) % 86400;
  if (secondOfDay < 0) secondOfDay += 86400;  // before 1970 in this offset: still a day
  ++gClockReads;
  gLastClockMs = mono / 1000000;
  TimeOfDay d;
  d.hour = static_cast<uint16_t>(secondOfDay / 3600);
  d.minute = static_cast<uint16_t>(secondOfDay / 60 % 60);
  d.second = static_cast<uint16_t>(secondOfDay % 60);
  long long ns = local % kNsPerSecond;
  if (ns < 0) ns += kNsPerSecond;
  d.hundredths = static_cast<uint16_t>(ns / 10000000);
  return d;
}

void HostWaitKeyboard() {
  WaitFlushAll();  // also settles which terminal is the sysop's
  for (;;) {
    TerminalCheckSignals();
    if (ConsoleBreakPending()) return;
    if (!TerminalHasKeyboard()) {
      ConsoleKeyboardGone();
      return;
    }
    WaitForInput(-1);
    TerminalCheckSignals();
    if (ConsoleBreakPending() || LinuxHangupRequested()) return;
    if (ConsoleKeyPressed()) return;
  }
}

void HostReleaseTimeSlice() {
  const long long now = WaitNowMs();
  if (gClockReads != gSeenClockReads) {
    gSeenClockReads = gClockReads;
    gLastCycleReleases = gReleases;
    gReleases = 0;
    gCycleStartMs = gLastClockMs;
  } else if (gReleases >= (gLastCycleReleases ? 2 * gLastCycleReleases : kReleasesWithoutClock)) {
    gReleases = 0;
    gCycleStartMs = now;
  }
  ++gReleases;
  long long end = gCycleStartMs + kCycleMs;
  long long longest = kCycleMs;
  if (gSteadyUntilMs > end && NothingToWatchEachSecond()) {
    end = gSteadyUntilMs;
    longest = kLongestCycleMs;
  }
  long long sleep = end - now;
  if (sleep > longest) sleep = longest;  // a clock set back must not stall the door
  if (sleep <= 0)
    WaitPollNow();
  else
    WaitForInput(static_cast<int>(sleep));
}

namespace {
// The console model asks its questions of this host: set before main, so that a program
// or test that links the Linux side has it before its first console call.
[[maybe_unused]] const bool kConsoleHostSet =
    (ConsoleSetHost({HostBeep, HostSetCursorShape, HostWaitKeyboard, HostDelay, HostSound,
                     HostNoSound, HostTimeOfDay}),
     true);
}  // namespace

bool HostInputSettled(bool linkWatched) { return !linkWatched || FossilStatusSettled(); }

void HostNoteStatusSteadyMs(long long ms) { gSteadyUntilMs = gLastClockMs + ms + kSteadyPastMs; }
