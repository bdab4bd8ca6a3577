#include "door/keys.h"

#include "door/chat.h"
#include "door/fossil.h"
#include "door/multitasker.h"
#include "door/output.h"
#include "door/pipe.h"
#include "door/session.h"
#include "door/status.h"
#include "platform/pc/console.h"
#include "platform/pc/exit.h"
#include "platform/pc/host.h"

namespace {

constexpr uint8_t kAltCScan = 0x2E;
constexpr int kReleaseEvery = 100;     // empty passes of GetKey per time-slice release
constexpr int kRefreshPasses = 4000;   // passes of GetKey per status refresh
constexpr uint16_t kPollRelease = 500;   // KeyWaiting call that releases mid-cycle
constexpr uint16_t kPollCycle = 5000;    // KeyWaiting calls per refresh

void WatchCarrier() {
  if (!Session.localMode && !FossilCarrier()) CallerHungUp();
}

}  // namespace

// The caller dropped the line: tell the sysop (never the caller, who is gone) and leave
// through the exit handler, which still resets colours and releases the port.
__attribute__((noinline, cold)) void CallerHungUp() {
  static constexpr Text kMessage("User Hung up!  Returning to BBS!");
  ConsoleWriteLn(Text());
  ConsoleWriteLn(kMessage);
  HostSysopLog(kMessage);
  SessionEnded(HostStopRequested() ? SessionEnd::kStopRequest : SessionEnd::kHangUp);
  Session.hungUp = true;
  ProgramHalt(0);
}

void WatchWhileSending() {
  ConsoleCheckBreak();
  if (Session.statusLineEnabled) DrawStatusLine();
}

void GetKey(uint8_t& key) {
  uint8_t ch = 0;
  int16_t passCount = 0;
  Session.lastKeyRemote = false;
  do {
    WatchCarrier();
    if (!Session.localMode && RemoteReadKey(ch)) Session.lastKeyRemote = true;
    // A local key read in the same pass wins over the caller's.
    if (ConsoleKeyPressed()) LocalReadKey(ch);
    if (ch == 0 && passCount % kReleaseEvery == kReleaseEvery - 1) ReleaseTimeSlice();
    if (Session.statusLineEnabled && ++passCount == kRefreshPasses) {
      DrawStatusLine();
      passCount = 0;
    }
    // The passes up to the next release would find nothing while the host has not
    // looked again: they are counted, not made. Without the status line no pass ever
    // releases, so each must be made (the host's looks come from them).
    if (ch == 0 && Session.statusLineEnabled && passCount % kReleaseEvery != kReleaseEvery - 1 &&
        HostInputSettled(!Session.localMode))
      passCount = static_cast<int16_t>(passCount - passCount % kReleaseEvery + kReleaseEvery - 1);
  } while (ch == 0);
  Session.keySinceIdleCheck = true;
  key = ch;
}

namespace {

// The release and the status refresh of KeyWaiting's cycle, out of the pass's way.
__attribute__((noinline)) void KeyWaitingCadence() {
  if (Session.keyPollCount == kPollRelease) {
    ReleaseTimeSlice();
    return;
  }
  if (Session.statusLineEnabled) DrawStatusLine();
  ReleaseTimeSlice();
  Session.keyPollCount = 0;
}

__attribute__((noinline)) bool KeyWaitingTake() {
  uint8_t discarded;
  GetKey(discarded);
  return true;
}

// One call of KeyWaiting up to the taking of a key: true when one waits. The call count
// is the caller's: Session's own, or a copy that a wait loop keeps in a register between
// passes (a memory counter would make every pass wait for the last one's store); the
// copy is written back before anything that reads it runs.
inline __attribute__((always_inline)) bool KeyWaitingLook(uint16_t& count) {
  const uint16_t n = ++count;
  if (n == kPollRelease || n == kPollCycle) {
    Session.keyPollCount = n;
    KeyWaitingCadence();
    count = Session.keyPollCount;
  }
  if (!Session.localMode) {
    // The door's screens wait only here, so a caller who hangs up at a prompt must be
    // noticed here too, not only once a key is read. One status request answers both
    // questions: a pass stays a few instructions.
    const FossilLineState line = FossilLook();
    if (!line.Carrier()) {
      Session.keyPollCount = count;
      CallerHungUp();
    }
    if (line.DataReady()) return true;
  }
  return ConsoleKeyPressed();
}

}  // namespace

bool KeyWaiting() { return KeyWaitingLook(Session.keyPollCount) && KeyWaitingTake(); }

void WaitForKeyPress() {
  uint16_t count = Session.keyPollCount;
  while (!KeyWaitingLook(count)) {
    // A call that found nothing: the calls up to the next release or refresh would find
    // nothing either until the host looks again, which it does at that release. They
    // are counted without being made, so the cycle's releases and refreshes come at the
    // same calls and the same moments, but a waiting door does not spin through them.
    const uint16_t next = count < kPollRelease ? kPollRelease : kPollCycle;
    if (count + 1 < next && HostInputSettled(!Session.localMode)) count = next - 1;
  }
  Session.keyPollCount = count;
  KeyWaitingTake();
}

bool RemoteReadKey(uint8_t& ch) {
  if (!FossilDataReady()) return false;
  FossilReadChar(ch);
  return true;
}

void LocalReadKey(uint8_t& ch) {
  ch = ConsoleReadKey();
  if (ch == 0 && ConsoleKeyPressed()) {
    ch = ConsoleReadKey();  // the scan code of an extended key
    if (ch == kAltCScan) {
      if (Session.inChat) {
        Session.chatExitRequested = true;
      } else {
        Session.inChat = true;
        SysopChat();
        Session.inChat = false;
        ch = 0;
      }
    }
  }
}

void PagePause() {
  static constexpr Text kPrompt("|09>> |15Paused Hit a Key |09<<");
  constexpr int kPromptErase = 23;  // its 22 visible characters and one more
  uint8_t fg = Session.currentFg;
  uint8_t bg = Session.currentBg;
  Session.lineCount = 1;
  int erase;
  if (Session.pausePrompt.Empty()) {
    WritePipe(kPrompt);
    erase = kPromptErase;
  } else {
    WritePipe(Session.pausePrompt);
    erase = VisibleLength(Session.pausePrompt);
  }
  WaitForKeyPress();
  static constexpr Text kBackspace = Text::Char(8);
  for (int i = 0; i < erase; ++i) DoorWrite(kBackspace);
  DoorClearEol();
  SetColors(fg, bg);
}
