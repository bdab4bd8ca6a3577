// The serial driver's buffers on Linux: the send buffer leaves in large writes before
// every wait, when it is full (on a terminal, each time a few kilobytes have gathered) and
// on flush; received bytes are read by the wait core's poll into the receive buffer,
// telnet and UTF-8 decoded as they come.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/link/fossil_slot_linux.h"
#include "platform/pc/exit.h"
#include "platform/process/wait_linux.h"
#include "platform/terminal/terminal_linux.h"

namespace fossil {

namespace {

// Used once input comes: apart from what a waiting door has written, each on pages of
// its own so that they can be given back (ReleaseInput).
LINUX_APART_BSS("fossil_raw") alignas(4096) uint8_t gRaw[kReadChunk];
LINUX_APART_BSS("fossil_reply") alignas(4096) uint8_t gReply[kTelnetReplyRoom(kReadChunk)];

// Gives the whole pages inside [p, p + n) back to the system: they read as zeros when
// next touched. Only for zero-initialised static buffers whose contents no longer matter.
// Rounded inwards by the system's own page size, so that no neighbour is ever touched.
void ReleasePages(uint8_t* p, size_t n) {
  const long size = sysconf(_SC_PAGESIZE);
  if (size <= 0) return;
  const uintptr_t page = static_cast<uintptr_t>(size);
  const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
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

}  // namespace

// Appends bytes that go out as they are (telnet answers, the greeting) without waiting:
// they may use the reserve past the buffer's normal size. On a UTF-8 link they are not
// translated (characters are, as they are queued). Returns false when they do not fit.
bool AppendControl(Slot& s, const uint8_t* p, size_t n) {
  return Append(s.tx, s.txHead, s.txTail, kTxCap + kTxSlack, p, n);
}

void ReleaseInput(Slot& s) {
  if (RxEnd(s) != s.rxHead) return;  // keys, or the start of an answer, are still there
  s.rxHead = s.rxTail = 0;
  ReleasePages(s.rx, kRxCap);
  ReleasePages(gRaw, sizeof gRaw);
  ReleasePages(gReply, sizeof gReply);
}

namespace {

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

}  // namespace

// Writes what the descriptor takes now.
void PushSome(Slot& s) {
  s.stalled = false;
  WriteSome(s, s.tx, s.txHead, s.txTail);
  if (TxPending(s) == 0) {
    s.txHead = s.txTail = 0;
    MarkNextPush(s);
  }
}

namespace {

// Bytes written but still queued in the kernel (a tty's or socket's output queue, a
// pipe's content), or -1 when the descriptor does not tell.
long KernelQueued(const Slot& s) {
  int q = 0;
  if (ioctl(s.out, TIOCOUTQ, &q) == 0) return q;
  if (ioctl(s.out, FIONREAD, &q) == 0) return q;
  return -1;
}

}  // namespace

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
    // A link still full since the last write was pushed by the wait's own callback when
    // it showed room; another write now would only find it full again.
    if (!s.stalled) PushSome(s);
    if (s.dead || Pending(s) <= leave) return;
    const long long now = WaitNowMs();
    if (s.txMoved != moved) {
      // Bytes were taken: progress, with no need to ask the kernel about its queue (a
      // wait that fills a terminal wakes at every bit of room).
      lastMove = now;
      moved = s.txMoved;
      queued = -1;
    } else {
      const long q = KernelQueued(s);
      if (q >= 0 && queued >= 0 && q < queued) lastMove = now;
      queued = q;
    }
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

namespace {

template <int I>
void OnReady(short revents) {
  Unquick();
  Slot& s = gSlots[I];
  if (!s.used || s.dead) return;
  if (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) ReadInput(s);
  // A caller gone while the receive buffer is full: his unread keys do not hold the node
  // until the door gets round to them.
  if (!s.lost && (revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) &&
      RxEnd(s) - s.rxHead >= kRxCap)
    NoteLost(s);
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

void Watch(int fd, short& current, short wanted, ReadyFn fn) {
  if (current == wanted) return;
  if (current) WaitRemoveSource(fd);
  if (wanted) WaitAddSource(fd, wanted, fn);
  current = wanted;
}

}  // namespace

// What the wait core watches: input while there is room for it (with a full buffer, its
// hang-up alone until the link is lost), output while some is pending. A separate output
// descriptor stays registered (for its hang-up and error alone when nothing is pending)
// until the link is lost, so that a board that closes the reading end of a pipe is
// noticed during every wait. Never changed from inside a ready callback (the wait core
// may be walking its list); the flusher and the driver calls bring it up to date.
void UpdateWatch(Slot& s) {
  int i = SlotIndex(s);
  bool wantIn = s.used && !s.lost && RxEnd(s) - s.rxHead < kRxCap;
  bool wantOut = s.used && !s.dead && Pending(s) > 0;
  // POLLRDHUP: a TCP peer's close shows only as that while the door does not read.
  short in = wantIn ? POLLIN : (s.used && !s.lost ? POLLRDHUP : 0);
  if (s.in == s.out) {
    short ev = static_cast<short>(in | (wantOut ? POLLOUT : 0));
    Watch(s.in, s.inEvents, ev, kReady[i]);
  } else {
    Watch(s.in, s.inEvents, in, kReady[i]);
    bool keepOut = s.used && !s.dead && (wantOut || (!s.lost && !s.outSharesIn));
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
    std::memmove(s.rx, s.rx + s.rxHead, RxEnd(s) - s.rxHead);
    s.rxTail -= s.rxHead;
    s.rxHead = 0;
  }
  size_t room = kRxCap - RxEnd(s);
  if (room == 0) return;
  // Another read only after one that filled its chunk: more may be waiting.
  while (room > 0) {
    size_t want = room < kReadChunk ? room : kReadChunk;
    uint8_t* dst = s.tnDecode ? gRaw : s.rx + RxEnd(s);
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
    uint8_t* got = s.rx + RxEnd(s);
    size_t len = static_cast<size_t>(n);
    if (s.tnDecode) {
      TelnetDecoded d = TelnetDecode(s.tn, gRaw, len, got, gReply);
      len = d.data;
      s.tnEscape = s.tn.speaks;
      ChooseForms(s);
      // Answers that find no room are dropped: only a client flooding negotiations gets
      // that far.
      if (d.reply) AppendControl(s, gReply, d.reply);
    }
    // The terminal's answer to the character-set probe is no key, and what may begin it
    // is held back until the rest shows.
    if (s.report.armed || s.report.held) {
      len = TakeReport(s, len);
      got = s.rx + s.rxTail;
    }
    const size_t taken = len;
    if (s.utf8) len = Utf8Decode(s.utf8In, got, len, got);
    if (!s.tnDecode) {
      // Telnet has its own rule for line ends; elsewhere an Enter sent as CR LF is
      // joined here, also when the LF comes in the next read soon after.
      bool carried = s.enter.afterCr && len > 0 && (got[0] == '\n' || got[0] == 0) &&
                     WaitNowMs() - s.crAtMs <= kEnterLfMs;
      len = EnterJoin(s.enter, carried, got, len);
      if (len > 0 && s.enter.afterCr) s.crAtMs = WaitNowMs();
    }
    if (s.report.held && len != taken) std::memmove(got + len, got + taken, s.report.held);
    s.rxTail += len;
    if (static_cast<size_t>(n) < want) return;
    room = kRxCap - RxEnd(s);
  }
}

// Runs before every wait: pushes out what is pending without waiting, then brings the
// watched descriptors up to date, so that a wait wakes when more can be written. A link
// that was full at its last write is left to the wait, which wakes as soon as it has
// room: a push here could empty the buffer just before the wait sleeps, and a send
// waiting for room would then sleep its whole slice with nothing watched to wake it.
void FlushAll() {
  Unquick();
  for (Slot& s : gSlots) {
    if (!s.used) continue;
    CheckHangup(s);
    if (!s.stalled) PushSome(s);
    UpdateWatch(s);
  }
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

}  // namespace fossil

void FossilRestoreOnSignal() {
  for (fossil::Slot& s : fossil::gSlots)
    if (s.used) fossil::RestoreModes(s);  // tcsetattr and fcntl only
}
