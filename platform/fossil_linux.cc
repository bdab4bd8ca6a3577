// The serial driver on Linux. Each port is mapped by DONORCHECK_PORTS to an endpoint.
// Received bytes are read by the wait core's poll into a receive buffer, so a status
// request answers from memory; sent bytes gather in a send buffer that leaves in large
// writes before every wait, when it is full, and on flush. On a link whose terminal
// speaks UTF-8 the send buffer is translated in bulk into a second buffer, the wire,
// when it is pushed out; what is received is translated as it is read.
#include "platform/fossil_linux.h"

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/exit.h"
#include "platform/link_codec.h"
#include "platform/linux.h"
#include "platform/port_setting_linux.h"
#include "platform/telnet.h"
#include "platform/terminal_linux.h"
#include "platform/text.h"
#include "platform/wait_linux.h"

namespace {

// ---- open ports

constexpr int kMaxOpen = 4;
constexpr size_t kRxCap = 16 * 1024;
constexpr size_t kTxCap = 64 * 1024;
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
// The translated output of a UTF-8 link, with the same reserve for telnet answers.
constexpr size_t kWireCap = 32 * 1024;
// An LF that comes this soon after a CR that ended the previous read is that Enter's.
constexpr long long kEnterLfMs = 50;
// How long a link whose translation depends on the telnet client's terminal type waits
// at its opening for the client to name it.
constexpr int kTermTypeWaitMs = 1000;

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
  unsigned long modemLooks = 0;  // gWaitLooks when DCD was last read
  short inEvents = 0, outEvents = 0;  // what is registered with the wait core
  int inFlags = -1, outFlags = -1;    // descriptor flags to put back
  int termFd = -1;                    // terminal whose modes are to be put back
  termios savedTerm{};
  TelnetState tn;
  EnterState enter;             // links without telnet: an LF after a CR
  long long crAtMs = 0;         // when the CR that ended the last read was read
  bool utf8 = false;            // the caller's terminal speaks UTF-8
  Utf8InState utf8In;
  Utf8OutState utf8Out;
  uint8_t* rx = nullptr;  // the slot's buffers in gBuffers
  size_t rxHead = 0, rxTail = 0;
  uint8_t* tx = nullptr;
  size_t txHead = 0, txTail = 0;
  uint64_t txMoved = 0;  // bytes the descriptor has taken, for the no-progress bound
  bool outWatched = false;  // a separate output descriptor is registered with the wait core
  // UTF-8 links only: the send buffer translated, and the telnet answers.
  uint8_t* wire = nullptr;
  size_t wireHead = 0, wireTail = 0;
};

// The buffers apart from the slots, so that setting a slot up never writes them: a
// waiting door keeps only the pages that its input and output reached.
struct Buffers {
  uint8_t rx[kRxCap];
  uint8_t tx[kTxCap + kTxSlack];
  uint8_t wire[kWireCap + kTxSlack];
};

Slot gSlots[kMaxOpen];
Buffers gBuffers[kMaxOpen];
bool gHooked = false;  // flusher and exit clean-up registered (once per process)

uint8_t gRaw[kReadChunk];
uint8_t gReply[kTelnetReplyRoom(kReadChunk)];

// The port last asked for: the door asks for one port's status thousands of times a
// second, and each request should cost a handful of instructions.
Slot* gLastSlot = nullptr;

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
volatile sig_atomic_t gQuickPort = -1;
uint16_t gQuickStatus = 0;
unsigned gQuickLeft = 0;

void Unquick() { gQuickPort = -1; }

Slot* FindSlot(uint16_t port) {
  if (gLastSlot && gLastSlot->used && gLastSlot->port == port) return gLastSlot;
  for (Slot& s : gSlots)
    if (s.used && s.port == port) return gLastSlot = &s;
  return nullptr;
}

size_t TxPending(const Slot& s) { return s.txTail - s.txHead; }
size_t WirePending(const Slot& s) { return s.wireTail - s.wireHead; }
// Everything that has not left yet.
size_t Pending(const Slot& s) { return TxPending(s) + WirePending(s); }

bool Carrier(const Slot& s) { return !s.lost && s.dcd; }

void NoteLost(Slot& s) { s.lost = true; }

void NoteDead(Slot& s) {
  s.lost = s.dead = true;
  s.txHead = s.txTail = 0;  // nobody is left to receive it
  s.wireHead = s.wireTail = 0;
}

void CheckHangup(Slot& s) {
  if (!s.lost && LinuxHangupRequested()) NoteLost(s);
}

// The door's answers for where it does not poll by itself (HostSetDoorWatch).
void (*gDoorLinkLost)() = nullptr;
void (*gDoorSendWaiting)() = nullptr;
bool gInSendWatch = false;  // the door's watch runs: what it sends never waits
long long gLastSendWatchMs = 0;

// A lost link ends the door as its own carrier watch would, unless the program is
// already ending (the exit handler's colour reset and flush go on without a carrier).
void EndIfLost(const Slot& s) {
  if (Carrier(s) || !gDoorLinkLost || ProgramEnding()) return;
  void (*end)() = gDoorLinkLost;
  gDoorLinkLost = nullptr;  // once: the end runs the exit chain, which sends again
  end();
}

// While a send waits: the sysop's Ctrl-Break, the status line and the time limit, as in
// a wait for a key. Output made there (a time-out message) does not wait again.
void RunSendWatch() {
  if (!gDoorSendWaiting || gInSendWatch) return;
  long long now = WaitNowMs();
  if (now - gLastSendWatchMs < kSendWatchMs) return;
  gLastSendWatchMs = now;
  gInSendWatch = true;
  gDoorSendWaiting();
  gInSendWatch = false;
}

// The moment the caller's time runs out (CLOCK_MONOTONIC seconds; 0: none given). A send
// stuck on a caller who stops reading gives the link up then, so the door cannot be
// held past the caller's time limit by output that never leaves.
time_t gCallerDeadline = 0;

bool PastCallerDeadline() {
  if (gCallerDeadline == 0) return false;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec >= gCallerDeadline;
}

void ReadModemLines(Slot& s) {
  if (!s.modemLines || s.dead) return;
  int bits = 0;
  if (ioctl(s.in, TIOCMGET, &bits) == 0) s.dcd = (bits & TIOCM_CAR) != 0;
}

// Appends to a buffer without waiting; `cap` is how far it may fill. Returns false when
// the bytes do not fit.
bool Append(uint8_t* buf, size_t& head, size_t& tail, size_t cap, const uint8_t* p, size_t n) {
  if (tail + n > cap && head > 0) {
    std::memmove(buf, buf + head, tail - head);
    tail -= head;
    head = 0;
  }
  if (tail + n > cap) return false;
  std::memcpy(buf + tail, p, n);
  tail += n;
  return true;
}

// Appends bytes that go out as they are (telnet answers, the greeting) without waiting:
// they may use the reserve past the buffer's normal size. On a UTF-8 link they bypass
// the translation. Returns false when they do not fit.
bool AppendControl(Slot& s, const uint8_t* p, size_t n) {
  if (s.utf8) return Append(s.wire, s.wireHead, s.wireTail, kWireCap + kTxSlack, p, n);
  return Append(s.tx, s.txHead, s.txTail, kTxCap + kTxSlack, p, n);
}

// UTF-8 links: translates what the send buffer holds into the wire, as far as it has
// room. The translation's state carries over, so an escape sequence may span pushes.
void Translate(Slot& s) {
  if (TxPending(s) == 0) return;
  if (s.wireHead > 0 && s.wireTail > kWireCap / 2) {
    std::memmove(s.wire, s.wire + s.wireHead, WirePending(s));
    s.wireTail -= s.wireHead;
    s.wireHead = 0;
  }
  if (s.wireTail >= kWireCap) return;
  Utf8Encoded e = Utf8Encode(s.utf8Out, s.tx + s.txHead, TxPending(s), s.wire + s.wireTail,
                             kWireCap - s.wireTail, s.ep.telnet);
  s.txHead += e.taken;
  s.wireTail += e.written;
  if (TxPending(s) == 0) s.txHead = s.txTail = 0;
}

// Writes from a buffer what the descriptor takes now. Returns false when it takes no
// more at the moment. A failed write leaves the link dead.
bool WriteSome(Slot& s, const uint8_t* buf, size_t& head, size_t tail) {
  while (head < tail && !s.dead) {
    ssize_t n = write(s.out, buf + head, tail - head);
    if (n > 0) {
      head += static_cast<size_t>(n);
      s.txMoved += static_cast<uint64_t>(n);
    } else if (n < 0 && errno == EINTR) {
      CheckHangup(s);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      s.stalled = true;
      return false;
    } else {
      NoteDead(s);
    }
  }
  return !s.dead;
}

// Writes what the descriptor takes now.
void PushSome(Slot& s) {
  s.stalled = false;
  if (!s.utf8) {
    WriteSome(s, s.tx, s.txHead, s.txTail);
    if (TxPending(s) == 0) s.txHead = s.txTail = 0;
    return;
  }
  while (!s.dead) {
    Translate(s);
    if (WirePending(s) == 0) break;
    bool more = WriteSome(s, s.wire, s.wireHead, s.wireTail);
    if (WirePending(s) == 0) s.wireHead = s.wireTail = 0;
    if (!more) break;
  }
}

// Bytes written but still queued in the kernel (a tty's or socket's output queue, a
// pipe's content), or -1 when the descriptor does not tell.
long KernelQueued(const Slot& s) {
  int q = 0;
  if (ioctl(s.out, TIOCOUTQ, &q) == 0) return q;
  if (ioctl(s.out, FIONREAD, &q) == 0) return q;
  return -1;
}

// Writes until at most `leave` bytes are pending. Without a carrier, and for output made
// by the door's watch during another send, it writes only what goes at once. Otherwise
// it waits in the wait core (the console is drawn, the sysop's keys are taken, the
// caller's input is read) for the descriptor to take more; a link that moves nothing
// for the port's no-progress bound counts as lost. A slow line that takes any byte, or
// whose kernel queue shrinks, is making progress.
void PushUntil(Slot& s, size_t leave) {
  CheckHangup(s);
  PushSome(s);
  if (!Carrier(s) || Pending(s) <= leave || gInSendWatch) return;
  long long bound = static_cast<long long>(s.ep.stallSeconds) * 1000;  // 0: for ever
  if (ProgramEnding() && (bound == 0 || bound > kEndingStallMs)) bound = kEndingStallMs;
  long long lastMove = WaitNowMs();
  uint64_t moved = s.txMoved;
  long queued = KernelQueued(s);
  while (true) {
    // Without a terminal there is nothing to draw: the wait sleeps its whole slice.
    if (TerminalHeadless())
      WaitForInput(kSendPollMs);
    else
      WaitForInputPaced(kSendPollMs);
    CheckHangup(s);
    ReadModemLines(s);
    if (!Carrier(s)) return;
    PushSome(s);
    if (s.dead || Pending(s) <= leave) return;
    const long long now = WaitNowMs();
    const long q = KernelQueued(s);
    if (s.txMoved != moved || (q >= 0 && queued >= 0 && q < queued)) {
      lastMove = now;
      moved = s.txMoved;
    }
    queued = q;
    if (bound > 0 && now - lastMove >= bound) {
      NoteLost(s);  // a caller who takes nothing: as if the line had dropped
      return;
    }
    if (PastCallerDeadline()) {
      NoteDead(s);
      return;
    }
    RunSendWatch();
    if (!Carrier(s) || Pending(s) <= leave) return;
  }
}

void ReadInput(Slot& s);


template <int I>
void OnReady(short revents) {
  Unquick();
  Slot& s = gSlots[I];
  if (!s.used || s.dead) return;
  if (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) ReadInput(s);
  if ((revents & POLLOUT) && s.out == s.in) PushSome(s);
}

template <int I>
void OnWritable(short revents) {
  Unquick();
  Slot& s = gSlots[I];
  if (!s.used || s.dead) return;
  if (revents & (POLLERR | POLLNVAL)) {
    NoteDead(s);
    return;
  }
  PushSome(s);
}

using ReadyFn = void (*)(short);
constexpr ReadyFn kReady[kMaxOpen] = {OnReady<0>, OnReady<1>, OnReady<2>, OnReady<3>};
constexpr ReadyFn kWritable[kMaxOpen] = {OnWritable<0>, OnWritable<1>, OnWritable<2>,
                                         OnWritable<3>};

int SlotIndex(const Slot& s) { return static_cast<int>(&s - gSlots); }

void Watch(int fd, short& current, short wanted, ReadyFn fn) {
  if (current == wanted) return;
  if (current) WaitRemoveSource(fd);
  if (wanted) WaitAddSource(fd, wanted, fn);
  current = wanted;
}

// What the wait core watches: input while there is room for it, output while some is
// pending. A separate output descriptor stays registered (for its hang-up and error
// alone when nothing is pending) until the link is lost, so that a board that closes
// the reading end of a pipe is noticed during every wait. Never changed from inside a
// ready callback (the wait core may be walking its list); the flusher and the driver
// calls bring it up to date.
void UpdateWatch(Slot& s) {
  int i = SlotIndex(s);
  bool wantIn = s.used && !s.lost && s.rxTail - s.rxHead < kRxCap;
  bool wantOut = s.used && !s.dead && Pending(s) > 0;
  if (s.in == s.out) {
    short ev = static_cast<short>((wantIn ? POLLIN : 0) | (wantOut ? POLLOUT : 0));
    Watch(s.in, s.inEvents, ev, kReady[i]);
  } else {
    Watch(s.in, s.inEvents, wantIn ? POLLIN : 0, kReady[i]);
    bool keepOut = s.used && !s.dead && (wantOut || !s.lost);
    short ev = wantOut ? POLLOUT : 0;
    if (keepOut && (!s.outWatched || s.outEvents != ev)) {
      WaitAddSource(s.out, ev, kWritable[i]);
      s.outEvents = ev;
      s.outWatched = true;
    } else if (!keepOut && s.outWatched) {
      WaitRemoveSource(s.out);
      s.outEvents = 0;
      s.outWatched = false;
    }
  }
}

void ReadInput(Slot& s) {
  if (s.rxHead > 0) {
    std::memmove(s.rx, s.rx + s.rxHead, s.rxTail - s.rxHead);
    s.rxTail -= s.rxHead;
    s.rxHead = 0;
  }
  size_t room = kRxCap - s.rxTail;
  if (room == 0) return;
  // Another read only after one that filled its chunk: more may be waiting.
  while (room > 0) {
    size_t want = room < kReadChunk ? room : kReadChunk;
    uint8_t* dst = s.ep.telnet ? gRaw : s.rx + s.rxTail;
    ssize_t n;
    do {
      n = read(s.in, dst, want);
    } while (n < 0 && errno == EINTR && !LinuxHangupRequested());
    if (n == 0) {
      NoteLost(s);  // end of data: the caller is gone
      return;
    }
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) NoteDead(s);
      CheckHangup(s);
      return;
    }
    uint8_t* got = s.rx + s.rxTail;
    size_t len = static_cast<size_t>(n);
    if (s.ep.telnet) {
      TelnetDecoded d = TelnetDecode(s.tn, gRaw, len, got, gReply);
      len = d.data;
      // Answers that find no room are dropped: only a client flooding negotiations gets
      // that far.
      if (d.reply) AppendControl(s, gReply, d.reply);
    }
    if (s.utf8) len = Utf8Decode(s.utf8In, got, len, got);
    if (!s.ep.telnet) {
      // Telnet has its own rule for line ends; elsewhere an Enter sent as CR LF is
      // joined here, also when the LF comes in the next read soon after.
      bool carried = s.enter.afterCr && len > 0 && got[0] == '\n' &&
                     WaitNowMs() - s.crAtMs <= kEnterLfMs;
      len = EnterJoin(s.enter, carried, got, len);
      if (len > 0 && s.enter.afterCr) s.crAtMs = WaitNowMs();
    }
    s.rxTail += len;
    if (static_cast<size_t>(n) < want) return;
    room = kRxCap - s.rxTail;
  }
}

// Runs before every wait: pushes out what is pending without waiting, then brings the
// watched descriptors up to date, so that a wait wakes when more can be written.
void FlushAll() {
  Unquick();
  for (Slot& s : gSlots) {
    if (!s.used) continue;
    CheckHangup(s);
    PushSome(s);
    UpdateWatch(s);
  }
}

void RestoreModes(Slot& s) {
  if (s.termFd >= 0) {
    tcsetattr(s.termFd, TCSANOW, &s.savedTerm);
    s.termFd = -1;
  }
  if (s.outFlags >= 0) fcntl(s.out, F_SETFL, s.outFlags);
  if (s.inFlags >= 0) fcntl(s.in, F_SETFL, s.inFlags);
  s.inFlags = s.outFlags = -1;
}

// On every way out of the process: a last push of what the descriptor takes at once,
// then the terminal and descriptors as they were found.
void AtTerminate() {
  Unquick();
  for (Slot& s : gSlots) {
    if (!s.used) continue;
    PushSome(s);
    RestoreModes(s);
  }
}

void Hook() {
  if (gHooked) return;
  gHooked = true;
  LinuxClearOnHangup(&gQuickPort);
  WaitAddFlusher(FlushAll);
  LinuxAtTerminate(AtTerminate);
}

void Complain(uint16_t port, const std::string& what) {
  std::string m =
      "DONORCHECK_PORTS: COM" + std::to_string(static_cast<uint16_t>(port + 1)) + ": " + what;
  HostSysopLog(Text(m));
}

// Makes a descriptor non-blocking, keeping what to put back.
bool NonBlocking(int fd, int& saved) {
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0) return false;
  saved = fl;
  if (!(fl & O_NONBLOCK)) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  return true;
}

// The link's terminal in raw mode: every byte passes, nothing is echoed, no signal keys.
void RawTerminal(Slot& s, int fd) {
  if (!isatty(fd) || tcgetattr(fd, &s.savedTerm) != 0) return;
  termios t = s.savedTerm;
  cfmakeraw(&t);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &t) == 0) s.termFd = fd;
}

bool Readable(int fl) { return (fl & O_ACCMODE) == O_RDONLY || (fl & O_ACCMODE) == O_RDWR; }
bool Writable(int fl) { return (fl & O_ACCMODE) == O_WRONLY || (fl & O_ACCMODE) == O_RDWR; }

// Only numeric addresses: a name lookup can take far longer than the connect's 5-second
// bound (and a statically linked door has no name service to ask), while a board offers
// the door a server on an address it knows.
int ConnectTcp(const PortEndpoint& ep, std::string& why) {
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  const uint16_t port = static_cast<uint16_t>(std::strtoul(ep.service.c_str(), nullptr, 10));
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, ep.path.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    addrLen = sizeof *v4;
  } else if (inet_pton(AF_INET6, ep.path.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    addrLen = sizeof *v6;
  } else {
    why = "\"" + ep.path + "\" is not a numeric address (tcp: takes an IPv4 or IPv6 address)";
    return -1;
  }
  why = "cannot connect to " + ep.path + ":" + ep.service;
  int s = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int r = connect(s, reinterpret_cast<sockaddr*>(&addr), addrLen);
  if (r < 0 && errno == EINPROGRESS) {
    while (true) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      pollfd p{s, POLLOUT, 0};
      int pr = spent < kConnectTimeoutMs ? poll(&p, 1, static_cast<int>(kConnectTimeoutMs - spent)) : 0;
      if (pr < 0 && errno == EINTR && !LinuxHangupRequested()) continue;
      int err = 0;
      socklen_t len = sizeof err;
      r = (pr > 0 && getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ? 0 : -1;
      if (pr == 0) why += " (no answer in time)";
      break;
    }
  }
  if (r != 0) {
    close(s);
    return -1;
  }
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // the driver batches itself
  return s;
}

speed_t RateCodeSpeed(uint8_t code) {
  static const speed_t kSpeeds[8] = {B19200, B38400, B300, B600, B1200, B2400, B4800, B9600};
  return kSpeeds[code & 7];
}

// Function 00h on a serial device: eight data bits, no parity, one stop bit, at the
// byte's rate; a byte with other line settings, and on a locked port the two bytes that
// stand for 57600 and above, keep the line's current rate.
void SetLine(Slot& s, uint8_t byte) {
  if (s.ep.kind != PortKind::kSerial || s.dead) return;
  termios t;
  if (tcgetattr(s.in, &t) != 0) return;
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  bool named = (byte & 0x1F) == 0x03;
  bool keep = !named || (s.ep.locked && (byte == 0x43 || byte == 0x83));
  if (!keep) {
    cfsetispeed(&t, RateCodeSpeed(static_cast<uint8_t>(byte >> 5)));
    cfsetospeed(&t, RateCodeSpeed(static_cast<uint8_t>(byte >> 5)));
  }
  tcsetattr(s.in, TCSANOW, &t);
}

// A device named by the setting, or a line the board hands down open (ep.fd): the
// inherited one is used as it is and left open at the end.
bool OpenSerial(Slot& s, std::string& why) {
  const bool inherited = s.ep.fd >= 0;
  int fd = inherited ? s.ep.fd
                     : open(s.ep.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = "cannot open " + s.ep.path + ": " + std::strerror(errno);
    return false;
  }
  termios t;
  if (!isatty(fd) || tcgetattr(fd, &t) != 0) {
    why = inherited ? "descriptor " + std::to_string(fd) + " is not a serial device"
                    : s.ep.path + " is not a serial device";
    if (!inherited) close(fd);
    return false;
  }
  s.in = s.out = fd;
  s.ownFds = !inherited;
  if (inherited) NonBlocking(fd, s.inFlags);
  s.savedTerm = t;
  s.termFd = fd;
  speed_t is = cfgetispeed(&t), os = cfgetospeed(&t);
  cfmakeraw(&t);
  cfsetispeed(&t, is);
  cfsetospeed(&t, os);
  // The driver watches DCD itself, so the line never hangs up under it.
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &t);
  int bits = 0;
  s.modemLines = !s.ep.noCarrier && ioctl(fd, TIOCMGET, &bits) == 0;
  if (s.modemLines) s.dcd = (bits & TIOCM_CAR) != 0;
  return true;
}

bool OpenPort(Slot& s, std::string& why) {
  switch (s.ep.kind) {
    case PortKind::kNone:
      why = s.ep.problem.empty() ? "no driver for this port" : s.ep.problem;
      return false;
    case PortKind::kStdio:
    case PortKind::kFd: {
      int in = s.ep.kind == PortKind::kStdio ? 0 : s.ep.fd;
      int out = s.ep.kind == PortKind::kStdio ? 1 : s.ep.fd;
      int fi = fcntl(in, F_GETFL), fo = fcntl(out, F_GETFL);
      if (fi < 0 || fo < 0 || !Readable(fi) || !Writable(fo)) {
        why = s.ep.kind == PortKind::kStdio
                  ? std::string("standard input/output is not open for reading and writing")
                  : "descriptor " + std::to_string(s.ep.fd) + " is not open for reading and writing";
        return false;
      }
      s.in = in;
      s.out = out;
      s.ownFds = false;
      // When the two share one open file, the output's saved flags already hold the
      // change; RestoreModes puts the input's back last, which undoes it.
      NonBlocking(in, s.inFlags);
      if (out != in) NonBlocking(out, s.outFlags);
      RawTerminal(s, in);
      return true;
    }
    case PortKind::kSerial:
      return OpenSerial(s, why);
    case PortKind::kTcp: {
      int fd = ConnectTcp(s.ep, why);
      if (fd < 0) return false;
      s.in = s.out = fd;
      s.ownFds = true;
      return true;
    }
  }
  return false;
}

void ClosePort(Slot& s) {
  if (s.inEvents) WaitRemoveSource(s.in);
  if (s.outWatched && s.out != s.in) WaitRemoveSource(s.out);
  s.inEvents = s.outEvents = 0;
  s.outWatched = false;
  RestoreModes(s);
  if (s.ownFds) close(s.in);
  s.used = false;
}

uint16_t Status(const Slot& s) {
  uint8_t line = 0;
  if (s.rxTail > s.rxHead) line |= 0x01;
  if (s.txTail < kTxCap) line |= 0x20;
  if (Pending(s) == 0) line |= 0x40;
  uint8_t modem = static_cast<uint8_t>(0x08 | (Carrier(s) ? 0x80 : 0));
  return static_cast<uint16_t>((line << 8) | modem);
}

// The port is opened and greeted; the translation is chosen by the terminal type the
// telnet client names. Waits (sleeping in poll) until the client has named it or
// refused to, at most kTermTypeWaitMs; keys that come meanwhile are kept.
void AwaitTermType(Slot& s) {
  const long long until = WaitNowMs() + kTermTypeWaitMs;
  while (true) {
    CheckHangup(s);
    PushSome(s);
    long long left = until - WaitNowMs();
    if (s.tn.termTypeDone || !Carrier(s) || left <= 0 || s.rxTail == kRxCap) return;
    pollfd p{s.in, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r > 0) ReadInput(s);
  }
}

// From here on the caller's terminal is fed UTF-8. What is in the send buffer before (the
// telnet greeting and answers; the door has sent nothing yet) goes out as it is.
void StartUtf8(Slot& s) {
  // Only a client flooding negotiations while the door waited for its terminal type
  // leaves more than the wire holds; the rest of those answers is dropped.
  const size_t n = std::min(TxPending(s), kWireCap + kTxSlack);
  std::memcpy(s.wire, s.tx + s.txHead, n);
  s.wireHead = 0;
  s.wireTail = n;
  s.txHead = s.txTail = 0;
  s.utf8 = true;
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
    s->wire = b.wire;
    s->port = port;
    s->ep = PortEndpointFor(port);
    std::string why;
    if (!OpenPort(*s, why)) {
      *s = Slot{};
      // No port at all: nothing carries a caller, so a terminal on standard input and
      // output is the sysop's console, where the door's message about it must show.
      bool any = false;
      for (const Slot& x : gSlots) any = any || x.used;
      if (!any) LinuxNoteLinkDescriptors(-1, -1);
      Complain(port, why);
      return;
    }
    s->used = true;
    LinuxNoteLinkDescriptors(s->in, s->out);
    if (s->ep.telnet) {
      uint8_t greet[kTelnetGreetingMax];
      AppendControl(*s, greet, TelnetOpen(s->tn, greet));
    }
    if (s->ep.utf8 == PortUtf8::kAuto && s->ep.telnet) AwaitTermType(*s);
    if (s->ep.utf8 == PortUtf8::kOn || (s->ep.utf8 == PortUtf8::kAuto && s->tn.termTypeUtf8))
      StartUtf8(*s);
    UpdateWatch(*s);
  }
  r.ax = 0x1954;
  r.bx = 0x0508;  // revision 5; highest function number used here
}

void Send(Slot& s, uint8_t ch) {
  CheckHangup(s);
  EndIfLost(s);
  if (s.dead) return;
  if (s.txTail + 2 > kTxCap) {
    // Full: wait until half has left, so that the buffer goes out in large writes.
    if (Pending(s) + 2 > kTxCap / 2) PushUntil(s, kTxCap / 2);
    if (s.dead) return;
    std::memmove(s.tx, s.tx + s.txHead, TxPending(s));
    s.txTail -= s.txHead;
    s.txHead = 0;
    // Without a carrier nothing waits for room: what does not fit is dropped.
    if (s.txTail + 2 > kTxCap) return;
  }
  s.tx[s.txTail++] = ch;
  if (ch == kTelnetIac && s.ep.telnet) s.tx[s.txTail++] = ch;
}

// A look at the link for a status request, through the wait core's time-gated poll, so
// that busy polling loops cost few system calls. It looks even with input buffered, so
// that a hang-up is seen while the door has keys still to take.
inline __attribute__((always_inline)) void Look(Slot& s) {
  WaitPollNow();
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
  bool wasFull = s.rxTail - s.rxHead == kRxCap;
  r.ax = s.rx[s.rxHead++];
  if (s.rxHead == s.rxTail) s.rxHead = s.rxTail = 0;
  if (wasFull) UpdateWatch(s);
}

}  // namespace

namespace {

// Everything but the status request of an open port; kept out of line so that the
// status request, made in every pass of the door's wait loops, stays a few instructions.
void DriverCall(Regs& r) {
  Unquick();
  Hook();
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

}  // namespace

void FossilDriverCall(Regs& r) {
  // The two calls made once per character sent and once per pass of a wait loop take a
  // short path. The status request answers from memory while its answer is current,
  // unless its look is due or a hang-up came; all of that is left to the full call.
  const uint8_t fn = r.ah();
  if (fn == 0x03) {
    if (__builtin_expect(r.dx == gQuickPort, 1)) {
      if (--gQuickLeft != 0) {
        r.ax = gQuickStatus;
        return;
      }
      gWaitCallsToClock = 1;  // the full call's look is due: it reads the clock
    }
    r.ax = FullStatusCall(r.dx);
    return;
  }
  if (fn == 0x01) {
    Slot* s = gLastSlot;
    if (s && s->port == r.dx && s->used && s->txTail + 2 <= kTxCap && !s->lost &&
        !LinuxHangupRequested()) {
      Unquick();  // the status's "all sent" no longer holds
      const uint8_t ch = r.al();
      s->tx[s->txTail++] = ch;
      if (ch == kTelnetIac && s->ep.telnet) s->tx[s->txTail++] = ch;
      return;  // what 01h returns is of use to nobody: no status is made for it
    }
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

void FossilEndIfLinkLost() {
  Unquick();
  for (Slot& s : gSlots) {
    if (!s.used) continue;
    CheckHangup(s);
    ReadModemLines(s);
    EndIfLost(s);
  }
}
