// The serial driver on Linux. Each port is mapped by DONORCHECK_PORTS to an endpoint.
// Received bytes are read by the wait core's poll into a receive buffer, so a status
// request answers from memory; sent bytes gather in a send buffer that leaves in large
// writes before every wait, when it is full, and on flush; on a terminal, whose output
// queue is small, also each time a few kilobytes have gathered. On a link whose terminal
// speaks UTF-8 each character is queued as its UTF-8 form; what is received is
// translated as it is read.
//
// This file holds the driver calls and the status request's short path; the buffers and
// the wait core's watch are in fossil_buffer_linux.cc, opening and closing a link in
// fossil_open_linux.cc.
#include "platform/link/fossil_linux.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/link/fossil_slot_linux.h"
#include "platform/link/port_setting_linux.h"
#include "platform/link/telnet.h"
#include "platform/pc/exit.h"
#include "platform/pc/text.h"
#include "platform/process/linux.h"
#include "platform/process/settings_linux.h"
#include "platform/process/sysoplog_linux.h"
#include "platform/process/wait_linux.h"

namespace fossil {

// The buffers apart from the slots, so that setting a slot up never writes them: a
// waiting door keeps only the pages that its input and output reached. Each starts on a
// page, so that a short output (the prompt) is one page of the send buffer.
struct alignas(4096) Buffers {
  uint8_t rx[kRxCap];
  uint8_t tx[kTxCap + kTxSlack];
};
static_assert(kRxCap % 4096 == 0 && (kTxCap + kTxSlack) % 4096 == 0, "each buffer on a page");

Slot gSlots[kMaxOpen];
volatile sig_atomic_t gQuickPort = -1;
uint16_t gQuickStatus = 0;
unsigned gQuickLeft = 0;
volatile sig_atomic_t gSendPort = -1;
volatile sig_atomic_t gUtf8SendPort = -1;
Slot* gSendSlot = nullptr;
bool gInSendWatch = false;

namespace {

LINUX_APART_BSS("fossil_buffers") Buffers gBuffers[kMaxOpen];
bool gHooked = false;  // flusher and exit clean-up registered (once per process)

// The port last asked for: the door asks for one port's status thousands of times a
// second, and each request should cost a handful of instructions.
Slot* gLastSlot = nullptr;

Slot* FindSlot(uint16_t port) {
  if (gLastSlot && gLastSlot->used && gLastSlot->port == port) return gLastSlot;
  for (Slot& s : gSlots)
    if (s.used && s.port == port) return gLastSlot = &s;
  return nullptr;
}

// The door's answers for where it does not poll by itself (HostSetDoorWatch).
void (*gDoorLinkLost)() = nullptr;
void (*gDoorSendWaiting)() = nullptr;
long long gLastSendWatchMs = 0;

// A lost link ends the door as its own carrier watch would, unless the program is
// already ending (the exit handler's colour reset and flush go on without a carrier).
void EndIfLost(const Slot& s) {
  if (Carrier(s) || !gDoorLinkLost || ProgramEnding()) return;
  void (*end)() = gDoorLinkLost;
  gDoorLinkLost = nullptr;  // once: the end runs the exit chain, which sends again
  end();
}

// The moment the caller's time runs out (CLOCK_MONOTONIC seconds; 0: none given). A send
// stuck on a caller who stops reading gives the link up then, so the door cannot be
// held past the caller's time limit by output that never leaves.
time_t gCallerDeadline = 0;

}  // namespace

void RunSendWatch() {
  if (!gDoorSendWaiting || gInSendWatch) return;
  long long now = WaitNowMs();
  if (now - gLastSendWatchMs < kSendWatchMs) return;
  gLastSendWatchMs = now;
  gInSendWatch = true;
  gDoorSendWaiting();
  gInSendWatch = false;
}

bool PastCallerDeadline() {
  if (gCallerDeadline == 0) return false;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec >= gCallerDeadline;
}

namespace {

void Hook() {
  if (gHooked) return;
  gHooked = true;
  LinuxClearOnHangup(&gQuickPort);
  LinuxClearOnHangup(&gSendPort);
  LinuxClearOnHangup(&gUtf8SendPort);
  WaitAddFlusher(FlushAll);
  LinuxAtTerminate(AtTerminate);
  LinuxAtEndingSignal(FossilRestoreOnSignal);
}

bool IsSocket(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Why the last port that failed to open can carry no caller ("" when that was not why).
std::string gNoCallerWhy;

// Shown beside the door's message about the port, with the setting that gave the port
// its endpoint when one did.
void Complain(uint16_t port, const std::string& what) {
  const std::string com =
      "COM" + std::to_string(port == kPortZero ? 0 : static_cast<uint16_t>(port + 1)) + ": " + what;
  const SettingValue s = SettingGet("ports");
  if (s.set && PortSettingNames(port))
    SettingProblem(s, com);
  else
    LinuxSysopProblem(com);
}

uint16_t Status(const Slot& s) {
  uint8_t line = 0;
  if (s.rxTail > s.rxHead) line |= 0x01;
  if (s.txTail < kTxCap) line |= 0x20;
  if (Pending(s) == 0) line |= 0x40;
  uint8_t modem = static_cast<uint8_t>(0x08 | (Carrier(s) ? 0x80 : 0));
  return static_cast<uint16_t>((line << 8) | modem);
}

void Init(Regs& r) {
  uint16_t port = r.dx;
  if (!FindSlot(port)) {
    Slot* s = nullptr;
    for (Slot& x : gSlots)
      if (!x.used) {
        s = &x;
        break;
      }
    if (!s) return;
    *s = Slot{};
    Buffers& b = gBuffers[SlotIndex(*s)];
    s->rx = b.rx;
    s->tx = b.tx;
    s->port = port;
    s->ep = PortEndpointFor(port);
    std::string why;
    gNoCallerWhy.clear();
    if (!OpenPort(*s, why)) {
      // An entry for standard input/output refused for its marks still says where the
      // caller is. Any other refused entry (marks alone, an endpoint spelt wrong, a /P
      // the door cannot read) says nowhere else, so a terminal the board made for the
      // door's session is still the caller's. Either way it stays headless, and the door's message
      // goes to the log and the watchers, never to the caller.
      const bool refused = !s->ep.problem.empty();
      const bool callerOnStdio = s->ep.stdioNamed || (refused && StdioIsDoorsTerminal());
      *s = Slot{};
      if (why.rfind(kNoCaller, 0) == 0) gNoCallerWhy = why;
      // No port at all: nothing carries a caller, so a terminal on standard input and
      // output is the sysop's console, where the door's message about it must show.
      bool any = false;
      for (const Slot& x : gSlots) any = any || x.used;
      if (!any && !callerOnStdio) LinuxNoteLinkDescriptors(-1, -1);
      if (gNoCallerWhy.empty()) Complain(port, why);  // the door says why itself
      return;
    }
    s->used = true;
    if (isatty(s->out)) s->pushEvery = kTerminalPushBytes;
    MarkNextPush(*s);
    LinuxNoteLinkDescriptors(s->in, s->out);
    if (s->ep.telnet) {
      uint8_t greet[kTelnetGreetingMax];
      AppendControl(*s, greet, TelnetOpen(s->tn, greet));
      s->tnDecode = s->tnEscape = true;
    } else if (!s->ep.raw && IsSocket(s->in)) {
      // A socket nobody marked: the board's relay of decoded bytes or the client's own
      // telnet connection, which the board has negotiated. No greeting; telnet once the
      // peer shows it.
      TelnetListen(s->tn);
      s->tnDecode = true;
    }
    ChooseCharset(*s);
    UpdateWatch(*s);
  }
  r.ax = 0x1954;
  r.bx = 0x0508;  // revision 5; highest function number used here
}

// Puts a character in the send buffer, which has room for kQueueMax bytes: itself
// (telnet doubles its IAC), or on a UTF-8 link its form. Inline in the 01h short paths
// as well as here.
inline __attribute__((always_inline)) void QueuePlain(Slot& s, uint8_t ch) {
  s.tx[s.txTail++] = ch;
  if (ch == kTelnetIac && s.tnEscape) s.tx[s.txTail++] = ch;
}

inline __attribute__((always_inline)) void QueueUtf8(Slot& s, uint8_t ch) {
  s.txTail += Utf8Put(s.utf8Out, *s.utf8Forms, ch, s.tx + s.txTail);
}

inline void Queue(Slot& s, uint8_t ch) {
  if (s.utf8Forms)
    QueueUtf8(s, ch);
  else
    QueuePlain(s, ch);
}

void Send(Slot& s, uint8_t ch) {
  CheckHangup(s);
  EndIfLost(s);
  if (s.dead) return;
  if (s.txTail + kQueueMax > kTxCap) {
    // Full: wait until half has left, so that the buffer goes out in large writes.
    if (Pending(s) + kQueueMax > kTxCap / 2) PushUntil(s, kTxCap / 2);
    if (s.dead) return;
    std::memmove(s.tx, s.tx + s.txHead, TxPending(s));
    s.txTail -= s.txHead;
    s.txHead = 0;
    // Without a carrier nothing waits for room: what does not fit is dropped.
    if (s.txTail + kQueueMax > kTxCap) {
      MarkNextPush(s);
      return;
    }
  } else if (s.txTail + kQueueMax > s.txMark) {
    // A terminal's mark: what has gathered goes now, as far as the line takes it, and
    // the door goes on making the rest whatever it took.
    PushSome(s);
    if (s.dead) return;
  }
  Queue(s, ch);
  MarkNextPush(s);
}

// A look at the link for a status request, through the wait core's time-gated poll, so
// that busy polling loops cost few system calls. It looks even with input buffered, so
// that a hang-up is seen while the door has keys still to take.
inline __attribute__((always_inline)) void Look(Slot& s) {
  WaitPollNow();
  if (s.report.held) ReleaseStaleReport(s);
  // DCD is read once after each wait or look, whoever made it.
  if (!s.lost && s.modemLines && s.modemLooks != gWaitLooks) {
    s.modemLooks = gWaitLooks;
    ReadModemLines(s);
  }
  CheckHangup(s);
}

// A status request that finds nothing received is a wait loop's pass finding no key:
// what the door sent before it (the answer to the last key) leaves now, not at the next
// time-gated look. Passes with nothing to push make no system call.
bool PushBeforeWaiting(const Slot& s) {
  return Pending(s) > 0 && s.rxTail == s.rxHead && !s.stalled && !s.dead;
}

void Receive(Slot& s, Regs& r) {
  while (s.rxTail == s.rxHead && Carrier(s)) {
    UpdateWatch(s);
    WaitForInput(-1);
    CheckHangup(s);
    ReadModemLines(s);
  }
  if (s.rxTail == s.rxHead) {
    r.ax = 0x8000;  // nothing came: the carrier is gone
    return;
  }
  bool wasFull = RxEnd(s) - s.rxHead == kRxCap;
  r.ax = s.rx[s.rxHead++];
  if (s.rxHead == RxEnd(s)) s.rxHead = s.rxTail = 0;
  if (wasFull) UpdateWatch(s);
}

// Function by function; the driver's state is settled by DriverCall around it.
void Dispatch(Regs& r) {
  uint8_t fn = r.ah();
  if (fn == 0x04) {
    Init(r);
    return;
  }
  Slot* s = FindSlot(r.dx);
  if (!s) {
    if (fn == 0x03) r.ax = 0;  // a port never opened: nothing waiting, no carrier
    return;
  }
  switch (fn) {
    case 0x00:
      SetLine(*s, r.al());
      r.ax = Status(*s);
      break;
    case 0x01:
      Send(*s, r.al());
      r.ax = Status(*s);
      break;
    case 0x02:
      Receive(*s, r);
      break;
    case 0x03:
      Look(*s);
      if (PushBeforeWaiting(*s)) PushSome(*s);
      r.ax = Status(*s);
      if (!PushBeforeWaiting(*s)) {
        gQuickStatus = r.ax;
        gQuickLeft = kWaitCallsPerClockRead;
        gQuickPort = s->port;
        // A hang-up noted before the handler could see the new answer forgets it here.
        if (LinuxHangupRequested()) Unquick();
      }
      break;
    case 0x05:
      PushUntil(*s, 0);
      ClosePort(*s);
      break;
    case 0x08:
      PushUntil(*s, 0);
      EndIfLost(*s);
      break;
    default:
      break;
  }
}

// Everything but the short paths; kept out of line so that the status request, made in
// every pass of the door's wait loops, and the send stay a few instructions.
void DriverCall(Regs& r) {
  Unquick();
  Hook();
  const uint16_t port = r.dx;
  Dispatch(r);
  // What the call found or did decides whether sends may take the short path again.
  Slot* s = FindSlot(port);
  if (s && !s->lost && !LinuxHangupRequested()) {
    gSendSlot = s;
    if (s->utf8Forms)
      gUtf8SendPort = s->port;
    else
      gSendPort = s->port;
    // A hang-up noted before the handler could close the path closes it here.
    if (LinuxHangupRequested()) {
      gSendPort = -1;
      gUtf8SendPort = -1;
    }
  } else {
    // A send made by the door's watch inside this call (a close waiting on the caller)
    // may have opened it on a slot this call has since closed.
    gSendPort = -1;
    gUtf8SendPort = -1;
  }
}

// The full call taking and giving the registers by value: they fit one machine register,
// so the short paths below need no copy of them in memory.
__attribute__((noinline)) Regs FullCall(Regs r) {
  DriverCall(r);
  return r;
}

// The full status request, which reads only the port and sets only AX.
__attribute__((noinline)) uint16_t FullStatusCall(uint16_t port) {
  Regs r;
  r.set_ah(0x03);
  r.dx = port;
  DriverCall(r);
  return r.ax;
}

// The full send, which reads only the port and the character and sets only AX: the
// short path then builds no register image for a call it seldom makes.
__attribute__((noinline)) uint16_t FullSendCall(uint16_t port, uint8_t ch) {
  Regs r;
  r.set_ah(0x01);
  r.set_al(ch);
  r.dx = port;
  DriverCall(r);
  return r.ax;
}

}  // namespace

}  // namespace fossil

using namespace fossil;

void FossilDriverCall(Regs& r) {
  // The two calls made once per character sent and once per pass of a wait loop take a
  // short path. The status request answers from memory while its answer is current,
  // unless its look is due or a hang-up came; all of that is left to the full call.
  const uint8_t fn = r.ah();
  if (fn == 0x03) {
    if (__builtin_expect(r.dx == gQuickPort, 1)) {
      if (__builtin_expect(--gQuickLeft != 0, 1)) {
        r.ax = gQuickStatus;
        return;
      }
      gWaitCallsToClock = 1;  // the full call's look is due: it reads the clock
    }
    r.ax = FullStatusCall(r.dx);
    return;
  }
  if (fn == 0x01 && r.dx == gSendPort) {
    Slot& s = *gSendSlot;
    if (s.txTail + kQueueMax <= s.txMark) {
      gQuickPort = -1;  // the status's "all sent" no longer holds
      QueuePlain(s, r.al());
      return;  // what 01h returns is of use to nobody: no status is made for it
    }
  } else if (fn == 0x01 && r.dx == gUtf8SendPort) {
    Slot& s = *gSendSlot;
    if (s.txTail + kQueueMax <= s.txMark) {
      gQuickPort = -1;
      QueueUtf8(s, r.al());
      return;
    }
  }
  if (fn == 0x01) {
    r.ax = FullSendCall(r.dx, r.al());
    return;
  }
  r = FullCall(r);
}

void FossilDriverReset() {
  Unquick();
  gCallerDeadline = 0;
  gDoorLinkLost = gDoorSendWaiting = nullptr;
  gInSendWatch = false;
  for (Slot& s : gSlots)
    if (s.used) ClosePort(s);
  PortSettingForget();
}

void HostSetCallerDeadline(uint32_t seconds) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  gCallerDeadline = now.tv_sec + static_cast<time_t>(seconds);
}

void HostSetDoorWatch(void (*linkLost)(), void (*sendWaiting)()) {
  gDoorLinkLost = linkLost;
  gDoorSendWaiting = sendWaiting;
}

Text HostNoCallerOnLink() { return Text(gNoCallerWhy); }
bool FossilStatusSettled() { return gQuickPort != -1; }

bool FossilReadsModemLines() {
  for (const Slot& s : gSlots)
    if (s.used && s.modemLines && !s.lost && !s.dead) return true;
  return false;
}

void FossilEndIfLinkLost() {
  Unquick();
  for (Slot& s : gSlots) {
    if (!s.used) continue;
    CheckHangup(s);
    ReadModemLines(s);
    EndIfLost(s);
  }
}
