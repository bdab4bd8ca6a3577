// The serial driver's own pieces on Linux, shared by its files and by nothing else:
// fossil_linux.cc (the driver calls and the status request's short path),
// fossil_buffer_linux.cc (the send and receive buffers, the wait core's watch),
// fossil_open_linux.cc (opening and closing a link) and fossil_charset_linux.cc (the
// character set the caller's terminal is fed). The short path's globals are here so
// that the link-time optimiser reads them as directly as it would from one file.
#pragma once

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/link/cursor_report.h"
#include "platform/link/link_codec.h"
#include "platform/link/port_setting_linux.h"
#include "platform/link/telnet.h"
#include "platform/process/linux.h"

namespace fossil {

// ---- open ports

constexpr int kMaxOpen = 4;
constexpr size_t kRxCap = 16 * 1024;
constexpr size_t kTxCap = 64 * 1024;
// The most one character takes in the send buffer as it is queued: a UTF-8 form and the
// scratch byte of its move (a telnet-escaped 0xFF takes two).
constexpr size_t kQueueMax = kUtf8PutRoom;
// A terminal's output queue holds a few kilobytes (a pseudo-terminal about 15, a serial
// port's driver 4): on one the send buffer is offered each time this much has gathered,
// without waiting, so that the line moves while the door makes the rest.
constexpr size_t kTerminalPushBytes = 8 * 1024;
// Room past kTxCap for telnet answers and the greeting, which must not wait on a full
// buffer.
constexpr size_t kTxSlack = 8 * 1024;
constexpr size_t kReadChunk = 4096;
constexpr int kConnectTimeoutMs = 5000;
// A send that waits on the caller wakes at least this often to look at the carrier, the
// local keyboard and the status line.
constexpr int kSendPollMs = 250;
// The door's watch while a send waits runs at most this often.
constexpr long long kSendWatchMs = 50;
// While the program ends, its last flush gives up on a link that moves nothing for this
// long, so that the sysop's Ctrl-Break or a time-out ends the door although the caller
// has stopped reading.
constexpr long long kEndingStallMs = 1000;
// An LF that comes this soon after a CR that ended the previous read is that Enter's.
constexpr long long kEnterLfMs = 50;
// How long the character-set probe waits for the terminal's answer, from its send.
constexpr int kCharsetProbeWaitMs = 1000;
// A report's beginning held back at the end of a read is given to the door as keys once
// this long has passed without the rest (a key that merely starts like one: ESC).
constexpr long long kReportRestMs = 300;
// A terminal that has not answered within the bound may answer late, over a slow link or
// a relay, in pieces: a report's beginning is held back this long after the wait, no
// longer, so that a caller whose terminal never answers does not wait on every lone ESC
// all session. A whole report is taken out whenever it comes (a line-mode client's, sent
// with the caller's first line).
constexpr long long kReportHoldMs = 4000;

struct Slot {
  bool used = false;
  uint16_t port = 0;
  PortEndpoint ep;
  int in = -1, out = -1;
  bool ownFds = false;
  // The carrier is lost for good once the caller is gone (end of input, a hang-up
  // signal from the board); output is then still offered to the link, but never waited
  // for, so that the exit's colour reset reaches a link that still stands. A link that
  // fails a write or a read is dead: its output is dropped and it is left alone.
  bool lost = false;
  bool dead = false;
  // The last write found the link full: pushing again waits until the wait core sees
  // room, so that a pass of a wait loop never retries a write the link cannot take.
  bool stalled = false;
  bool modemLines = false;  // carrier comes from the DCD line
  bool dcd = true;
  unsigned long modemLooks = 0;       // gWaitLooks when DCD was last read
  short inEvents = 0, outEvents = 0;  // what is registered with the wait core
  int inFlags = -1, outFlags = -1;    // descriptor flags to put back
  int termFd = -1;                    // terminal whose modes are to be put back
  termios savedTerm{};
  TelnetState tn;
  bool tnDecode = false;  // what comes in goes through the telnet decoder
  bool tnEscape = false;  // 0xFF going out is doubled: the peer speaks telnet
  // The terminal's answer to the character-set probe, taken out of the caller's keys;
  // bytes it holds back stand in the receive buffer after rxTail.
  CursorReportState report;
  long long reportHeldAtMs = 0;     // when the bytes held back were read
  long long reportHoldUntilMs = 0;  // past this a report's beginning is held back no more
  EnterState enter;                 // links without telnet: an LF after a CR
  long long crAtMs = 0;             // when the CR that ended the last read was read
  bool utf8 = false;                // the caller's terminal speaks UTF-8
  Utf8InState utf8In;
  // UTF-8 links: each character is queued as its form (telnet's doubling included).
  const Utf8Forms* utf8Forms = nullptr;
  Utf8OutState utf8Out;
  uint8_t* rx = nullptr;  // the slot's buffers in gBuffers
  size_t rxHead = 0, rxTail = 0;
  uint8_t* tx = nullptr;
  size_t txHead = 0, txTail = 0;
  // Where the send's short path stops and makes a full call: the buffer's end, or on a
  // terminal (pushEvery) the point at which what has gathered is offered to the line.
  size_t txMark = kTxCap;
  size_t pushEvery = 0;
  uint64_t txMoved = 0;      // bytes the descriptor has taken, for the no-progress bound
  bool outWatched = false;   // a separate output descriptor is registered with the wait core
  bool outSharesIn = false;  // that descriptor is the input's file (its hang-up shows there)
};

extern Slot gSlots[kMaxOpen];

// The status request's answer kept in memory: the door's wait loops ask for it in every
// pass, and a pass should cost a load. gQuickPort names the port whose status
// gQuickStatus holds while that answer is current and asks for nothing to be done (no
// output to push before a wait); -1 when there is none. Every way into the driver but
// the quick paths themselves (a full call, a ready callback of the wait core, the
// flusher, the end) forgets it first, so that only a fresh status request sets it again;
// the hang-up handler forgets it too, so the quick path need not ask for a hang-up.
// The quick answers count on a countdown of their own, kWaitCallsPerClockRead of them
// between two full calls whose look reads the clock: a countdown apart from the wait
// core's, so that the two decrements of a waiting door's pass do not wait on each other.
extern volatile sig_atomic_t gQuickPort;
extern uint16_t gQuickStatus;
extern unsigned gQuickLeft;

// The send's short path, made once per character: gSendPort names the port whose slot
// (gSendSlot) takes characters into its buffer without a full call, -1 when there is
// none. A full call opens it when the slot is open, its carrier not lost and no hang-up
// asked for, and the ways into the driver that forget the quick status close it (as
// does the hang-up handler), so that the short path need only look at the buffer's room.
// A UTF-8 link's slot is named by gUtf8SendPort instead, so that the plain link's short
// path asks nothing about the translation.
extern volatile sig_atomic_t gSendPort;
extern volatile sig_atomic_t gUtf8SendPort;
extern Slot* gSendSlot;

inline void Unquick() {
  gQuickPort = -1;
  gSendPort = -1;
  gUtf8SendPort = -1;
}

inline int SlotIndex(const Slot& s) { return static_cast<int>(&s - gSlots); }

// The receive buffer's end: the keys, then the report's bytes held back.
inline size_t RxEnd(const Slot& s) { return s.rxTail + s.report.held; }

inline size_t TxPending(const Slot& s) { return s.txTail - s.txHead; }
// Everything that has not left yet.
inline size_t Pending(const Slot& s) { return TxPending(s); }

// The short path's next stop: on a terminal, once pushEvery more bytes have gathered.
inline void MarkNextPush(Slot& s) {
  s.txMark = s.pushEvery == 0 || s.txTail + s.pushEvery > kTxCap ? kTxCap : s.txTail + s.pushEvery;
}

// A UTF-8 link's forms follow whether the peer speaks telnet (its 0xFF doubled).
inline void ChooseForms(Slot& s) {
  if (s.utf8) s.utf8Forms = &Utf8OutForms(s.tnEscape);
}

inline bool Carrier(const Slot& s) { return !s.lost && s.dcd; }

inline void NoteLost(Slot& s) { s.lost = true; }

inline void NoteDead(Slot& s) {
  s.lost = s.dead = true;
  s.txHead = s.txTail = 0;  // nobody is left to receive it
  MarkNextPush(s);
}

inline void CheckHangup(Slot& s) {
  if (!s.lost && LinuxHangupRequested()) NoteLost(s);
}

// Inline as it was beside its callers: out of line it tips the link-time inliner's
// choices elsewhere (the screen-file loop took two more instructions a byte).
inline void ReadModemLines(Slot& s) {
  if (!s.modemLines || s.dead) return;
  int bits = 0;
  if (ioctl(s.in, TIOCMGET, &bits) == 0) s.dcd = (bits & TIOCM_CAR) != 0;
}

// ---- the door's watch (fossil_linux.cc)

// True while the door's watch runs during a send: what it sends never waits.
extern bool gInSendWatch;
// While a send waits: the sysop's Ctrl-Break, the status line and the time limit, as in
// a wait for a key. Output made there (a time-out message) does not wait again.
void RunSendWatch();
// The moment the caller's time runs out has passed.
bool PastCallerDeadline();

// ---- buffers and the wait core (fossil_buffer_linux.cc)

// Appends bytes that go out as they are (telnet answers, the greeting), without waiting;
// false when they do not fit.
bool AppendControl(Slot& s, const uint8_t* p, size_t n);
// Writes what the descriptor takes now.
void PushSome(Slot& s);
// Writes until at most `leave` bytes are pending, waiting in the wait core while the
// link has a carrier and makes progress.
void PushUntil(Slot& s, size_t leave);
// Reads what the link has into the receive buffer, as far as it has room.
void ReadInput(Slot& s);
// When nothing waits in the receive buffer, gives its pages and the decoding scratch
// back to the system: the terminal's answer to the start-up probe need not stay
// resident in every waiting door.
void ReleaseInput(Slot& s);
// Brings what the wait core watches for the slot up to date.
void UpdateWatch(Slot& s);
// The wait core's flusher and the exit's clean-up.
void FlushAll();
void AtTerminate();

// ---- opening and closing (fossil_open_linux.cc)

// Opens the slot's endpoint; false, with the reason in `why`, when it cannot. A reason
// that starts with kNoCaller means that nobody can be on the endpoint at all.
bool OpenPort(Slot& s, std::string& why);
constexpr const char kNoCaller[] = "No caller can be on the link: ";
// Standard input or output is a terminal the board made for the door's session: the
// caller's, in a remote run, even when the port did not open.
bool StdioIsDoorsTerminal();
// Function 00h's line settings on a serial device.
void SetLine(Slot& s, uint8_t byte);
// The terminal modes and descriptor flags put back as they were found.
void RestoreModes(Slot& s);
void ClosePort(Slot& s);
// From here on the caller's terminal is fed UTF-8.
void StartUtf8(Slot& s);

// ---- the character set (fossil_charset_linux.cc)

// Chooses what the caller's terminal is fed, as the port's marks say or, unmarked, by
// asking the terminal (the probe, sent with what the opening queued, and a wait for the
// answer): the PC's bytes or UTF-8.
void ChooseCharset(Slot& s);
// `len` bytes read past the telnet decoder stand after the report's held bytes, at
// rxTail: takes the report out and gives how many keys stand there now (what it holds
// back after them).
size_t TakeReport(Slot& s, size_t len);
// The held bytes (there are some), once they have waited kReportRestMs for the rest,
// become keys.
void ReleaseStaleReport(Slot& s);

}  // namespace fossil
