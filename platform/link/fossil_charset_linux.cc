// The character set the caller's terminal is fed, on Linux: as the port's marks say, or
// asked of the terminal itself before the door's first screen. A probe whose width differs
// between UTF-8 and a single-byte set is sent, then a request for the cursor's position;
// the column answered decides. A board that translates the PC's set for its UTF-8 callers
// passes the probe's bytes on as two of the PC's characters, so the door keeps its bytes
// and the board translates: the answer is right through either kind of board. The answer
// is taken out of the caller's keys whenever it comes, in pieces only for a while.
#include <poll.h>

#include <climits>
#include <cstring>
#include <string>

#include "platform/link/fossil_linux.h"
#include "platform/link/fossil_slot_linux.h"
#include "platform/process/wait_linux.h"

namespace fossil {

namespace {

// How the last link opened was chosen, for the session log.
std::string gCharsetWhy;

std::string Seconds(long long ms) {
  return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

// From here on what the caller types is read as UTF-8 too, the keys typed while the
// terminal was asked included.
void StartUtf8Keys(Slot& s) {
  StartUtf8(s);
  uint8_t* keys = s.rx + s.rxHead;
  const size_t n = Utf8Decode(s.utf8In, keys, s.rxTail - s.rxHead, keys);
  const size_t held = s.report.held;
  if (held) std::memmove(keys + n, s.rx + s.rxTail, held);
  s.rxTail = s.rxHead + n;
}

// Sends the probe (after what the opening queued: a telnet greeting) and waits for the
// answer, at most kCharsetProbeWaitMs from the send, sleeping in poll. A name given by
// the telnet client that says UTF-8 plainly answers first with `utf8=auto`. Keys that
// come meanwhile are kept; a hang-up or a stop request ends the wait at once.
void AskTerminal(Slot& s) {
  const bool byName = s.ep.utf8 == PortUtf8::kAuto && s.ep.telnet;
  AppendControl(s, kCharsetProbe, sizeof kCharsetProbe);
  s.report = CursorReportState{};
  s.report.armed = true;
  s.reportHoldUntilMs = LLONG_MAX;
  // A stop request or hang-up that comes after the look at the loop's top, before the
  // sleep (the board reacting to the probe's send), writes the signals' wake descriptor,
  // which ends the sleep at once: made before the probe leaves.
  LinuxWakeFd();
  const long long begun = WaitNowMs();
  long long sentAt = -1;
  bool utf8 = false;
  while (true) {
    CheckHangup(s);
    PushSome(s);
    const long long now = WaitNowMs();
    if (sentAt < 0 && Pending(s) == 0) sentAt = now;
    if (!Carrier(s)) {
      gCharsetWhy = "PC bytes: the caller was gone before the terminal answered";
      return;
    }
    if (s.report.answered) {
      utf8 = s.report.column == kCharsetProbeUtf8Column;
      gCharsetWhy = std::string(utf8 ? "UTF-8" : "PC bytes") + ": the terminal answered column " +
                    std::to_string(s.report.column);
      break;
    }
    if (byName && s.tn.termTypeUtf8) {
      utf8 = true;
      gCharsetWhy = std::string("UTF-8: the telnet terminal type \"") + s.tn.termType + "\"";
      break;
    }
    const long long left = (sentAt < 0 ? begun : sentAt) + kCharsetProbeWaitMs - now;
    if (left <= 0 || RxEnd(s) == kRxCap) {
      gCharsetWhy = sentAt < 0
                        ? "PC bytes: the probe could not be sent in " + Seconds(kCharsetProbeWaitMs)
                        : "PC bytes: no answer in " + Seconds(kCharsetProbeWaitMs);
      break;
    }
    const bool pushing = Pending(s) > 0;
    pollfd p[3] = {{s.in, POLLIN, 0}};
    nfds_t n = 1;
    if (pushing && s.out == s.in)
      p[0].events |= POLLOUT;
    else if (pushing)
      p[n++] = {s.out, POLLOUT, 0};
    if (LinuxPollWoken(p, n, left) > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
      ReadInput(s);
  }
  s.reportHoldUntilMs = WaitNowMs() + kReportHoldMs;
  AppendControl(s, kCharsetProbeWipe, sizeof kCharsetProbeWipe);
  if (utf8) StartUtf8Keys(s);
  ReleaseInput(s);
}

}  // namespace

void ChooseCharset(Slot& s) {
  switch (s.ep.utf8) {
    case PortUtf8::kOn:
      StartUtf8(s);
      gCharsetWhy = "UTF-8: the utf8 mark";
      return;
    case PortUtf8::kOff:
      gCharsetWhy = "PC bytes: the cp437 mark";
      return;
    case PortUtf8::kAsk:
    case PortUtf8::kAuto:
      AskTerminal(s);
      return;
  }
}

size_t TakeReport(Slot& s, size_t len) {
  const size_t keys = CursorReportTake(s.report, s.rx + s.rxTail, s.report.held + len);
  if (!s.report.held) return keys;
  const long long now = WaitNowMs();
  // Long after the probe an answer comes whole if at all: what merely begins like one
  // (a lone ESC) is a key at once.
  if (now > s.reportHoldUntilMs) return keys + CursorReportRelease(s.report);
  s.reportHeldAtMs = now;
  return keys;
}

void ReleaseStaleReport(Slot& s) {
  if (WaitNowMs() - s.reportHeldAtMs < kReportRestMs) return;
  uint8_t* keys = s.rx + s.rxTail;
  size_t n = CursorReportRelease(s.report);
  if (s.utf8) n = Utf8Decode(s.utf8In, keys, n, keys);
  s.enter.afterCr = false;  // the last key is no CR
  s.rxTail += n;
}

}  // namespace fossil

using namespace fossil;

Text HostCallerCharset() { return Text(gCharsetWhy); }

bool FossilHoldsKeys() {
  for (const Slot& s : gSlots)
    if (s.used && s.report.held) return true;
  return false;
}
