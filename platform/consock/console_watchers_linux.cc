// The watchers of the node's console: their slots, the greeting with its list and
// attach requests, the frames of the console model, the keys of the one that holds the
// keyboard, and how the door ended. console_socket_linux.cc binds the socket and
// accepts them.
#include "platform/consock/console_watchers_linux.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <span>

#include "platform/pc/console.h"
#include "platform/consock/console_link.h"
#include "platform/consock/console_pace_linux.h"
#include "platform/consock/console_socket_linux.h"
#include "platform/pc/keyboard.h"
#include "platform/process/linux.h"
#include "platform/terminal/terminal_linux.h"
#include "platform/process/wait_linux.h"

namespace console_socket {

int gNode = 0;
std::string gCallerName;
int gMinutesLeft = 0;
long long gStartMs = 0;

namespace {

// One holds the keyboard, the others view; more are refused. The wait core watches a
// few descriptors only (the link, the sysop's terminal, these).
constexpr int kMaxWatchers = 3;
// One slot more than may attach: with every watcher attached, a list request still gets
// in (and out at once), and a further attach is refused with a reason, not cut off.
constexpr int kSlots = kMaxWatchers + 1;
constexpr int kCells = kScreenColumns * kScreenRows * 2;
// A watcher's frames wait here while its socket is full; the next frame is built only
// once they have gone, so this holds about one frame.
constexpr size_t kFrameRoom = 8192;
// The kernel's share: a watcher that stops reading holds this much of the board's
// memory (the kernel doubles it for its bookkeeping), a few full screens.
constexpr int kWatcherSendBuffer = 16384;
// Keys a holder typed ahead wait here while the door's key queue is full or they come
// faster than a keyboard types (a short paste is slowed, not cut); past this they are
// dropped.
constexpr size_t kKeyBacklog = 1024;
// A keyboard's pace, whatever the frames hold: each read of a watcher's socket and each
// key frame taken costs a token, so that a flood costs the door what a typist does.
constexpr int kKeysPerSecond = 40;
constexpr int kKeyBurst = 64;

struct Watcher {
  int fd = -1;
  short events = 0;       // what the wait core watches for it
  uint8_t hello[2] = {};  // its version and request
  int helloLen = 0;
  bool attached = false;
  bool keyboard = false;
  bool closeWhenSent = false;  // a summary or a refusal: close once it has gone
  bool full = true;            // next screen frame draws everything
  unsigned since = 0;          // order of attachment
  int bells = 0;
  LinkInfo sentInfo;
  std::string out;
  LinkReader in;
  Pace pace;
  uint8_t sent[kCells];
  LinkCursor sentCursor;
};

bool gCursorVisible = true;
std::string gEndMessage;
// Made at the first connection: a door that nobody watches keeps no page for them (a
// board runs hundreds of doors).
Watcher* gWatchers = nullptr;
std::span<Watcher> Slots() {
  return {gWatchers, gWatchers ? static_cast<size_t>(kSlots) : 0};
}
int gWatcherCount = 0;  // connections open: the flusher's one test when nobody watches

int HolderCount() {
  int n = 0;
  for (const Watcher& w : Slots())
    if (w.fd >= 0 && w.keyboard) ++n;
  return n;
}

int AttachedCount() {
  int n = 0;
  for (const Watcher& w : Slots())
    if (w.fd >= 0 && w.attached) ++n;
  return n;
}

LinkInfo CurrentInfo() {
  LinkInfo i;
  i.node = static_cast<uint8_t>(gNode);
  i.minutesLeft = static_cast<int16_t>(gMinutesLeft);
  long long s = (WaitNowMs() - gStartMs) / 1000;
  i.seconds = static_cast<uint32_t>(s < 0 ? 0 : s);
  i.attached = HolderCount() > 0;
  i.viewers = static_cast<uint8_t>(AttachedCount());
  i.pid = static_cast<uint32_t>(getpid());
  i.callerName = gCallerName;
  return i;
}

bool gEnding = false;

void Drop(Watcher& w) {
  if (w.fd < 0) return;
  WaitRemoveSource(w.fd);
  close(w.fd);
  w.fd = -1;
  w.events = 0;
  w.out.clear();
  w.in = LinkReader{};
  --gWatcherCount;
  if (!w.keyboard || gEnding) return;
  w.keyboard = false;
  // The keyboard passes to the watcher that has viewed longest, who is told so.
  Watcher* next = nullptr;
  for (Watcher& v : Slots())
    if (v.fd >= 0 && v.attached && (!next || v.since < next->since)) next = &v;
  if (!next) return;
  next->keyboard = true;
  LinkAppendFrame(next->out, kLinkWelcome, std::string(1, '\1'));
}

// Writes what the socket takes now; false when the watcher is gone.
bool Push(Watcher& w) {
  if (w.out.empty()) return true;
  const long n = TerminalWriteSome(w.fd, w.out.data(), w.out.size());
  if (n < 0) return false;
  w.out.erase(0, static_cast<size_t>(n));
  return true;
}

void Refuse(Watcher& w, const std::string& why) {
  LinkAppendFrame(w.out, kLinkRefused, why);
  w.closeWhenSent = true;
  w.attached = w.keyboard = false;
}

// Its version and request have come: answer them.
void Greet(Watcher& w) {
  if (w.hello[0] != kConsoleLinkVersion) {
    // Our version byte went first; a watcher of another build reads it and says so.
    w.closeWhenSent = true;
    return;
  }
  if (w.hello[1] == kLinkRequestList) {
    LinkAppendFrame(w.out, kLinkInfo, LinkEncodeInfo(CurrentInfo()));
    w.closeWhenSent = true;
    return;
  }
  if (w.hello[1] != kLinkRequestAttach) {
    Refuse(w, "unknown request");
    return;
  }
  if (AttachedCount() >= kMaxWatchers) {
    Refuse(w, std::to_string(kMaxWatchers) + " watchers are attached already");
    return;
  }
  // The first watcher holds the keyboard even when the node has a terminal: that may be a
  // board's terminal nobody reads, and a real one's keys go on working beside it (two
  // keyboards on one PC).
  w.keyboard = HolderCount() == 0;
  w.attached = true;
  static unsigned attachments = 0;
  w.since = ++attachments;
  w.full = true;
  w.bells = 0;
  LinkAppendFrame(w.out, kLinkWelcome, std::string(1, w.keyboard ? '\1' : '\0'));
}

void OnKey(const Watcher& w, std::string_view p) {
  if (!w.keyboard || p.size() != 2) return;
  const uint8_t code = static_cast<uint8_t>(p[1]);
  switch (static_cast<KeyKind>(p[0])) {
    case KeyKind::kChar:
      // A PC's keyboard gives 0 only before an extended key's scan code: a lone 0 would
      // make the next key a scan code and, read beside the caller's key, take its place.
      if (code != 0) ConsoleQueueKey(code);
      break;
    case KeyKind::kExtended: ConsoleQueueExtendedKey(code); break;
    case KeyKind::kBreak:
      // As the sysop's own Ctrl-C: a pending break, and 03h in the queue for loops that
      // only poll for keys.
      ConsoleSignalBreak();
      ConsoleQueueKey(3);
      break;
  }
}

// Keys typed ahead go into the door's queue as far as it has room and at a keyboard's
// pace; what the backlog cannot hold is dropped, whole frames at a time. False when what
// waits cannot be keys (no frame in a whole backlog): that watcher is let go.
bool DeliverKeys(Watcher& w) {
  uint8_t type;
  std::string payload;
  // A viewer's keys go nowhere, whatever the room.
  const auto room = [&] { return !w.keyboard || ConsoleKeyRoom() >= 2; };
  while (room() && w.in.Pending() > 0 && PaceTokens(w.pace, kKeysPerSecond, kKeyBurst) > 0 &&
         w.in.Next(type, payload)) {
    PaceTake(w.pace, kKeysPerSecond, kKeyBurst);
    if (type == kLinkKey) OnKey(w, payload);
  }
  while (w.in.Pending() > kKeyBacklog)
    if (!w.in.Next(type, payload)) return false;
  return true;
}

void Resume() {}  // the timer's wake-up is enough: the flusher watches the sockets anew

// What the wait core watches for a watcher: its socket while it may be read (room in the
// backlog and a token for the read), the socket's room while frames wait.
short Events(Watcher& w) {
  bool read = w.in.Pending() < kKeyBacklog;
  if (PaceTokens(w.pace, kKeysPerSecond, kKeyBurst) == 0) {
    read = false;
    PaceResumeLater(w.pace, kKeysPerSecond, Resume);
  }
  return static_cast<short>((read ? POLLIN : 0) | (w.out.empty() ? 0 : POLLOUT));
}

void OnReadable(Watcher& w) {
  char buf[512];
  for (int rounds = 0; rounds < 8 && w.in.Pending() < kKeyBacklog; ++rounds) {
    if (!PaceTake(w.pace, kKeysPerSecond, kKeyBurst)) return;
    ssize_t n = recv(w.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {  // detached, or gone
      Drop(w);
      return;
    }
    size_t at = 0;
    while (w.helloLen < 2 && at < static_cast<size_t>(n)) {
      w.hello[w.helloLen++] = static_cast<uint8_t>(buf[at++]);
      if (w.helloLen == 1 && w.hello[0] != kConsoleLinkVersion) break;
      if (w.helloLen == 2) Greet(w);
    }
    if (w.helloLen == 1 && w.hello[0] != kConsoleLinkVersion) Greet(w);
    if (w.closeWhenSent) {  // a summary or a refusal leaves at once, and the watcher
      if (Push(w) && !w.out.empty()) return;  // with it (the flusher finishes a slow one)
      Drop(w);
      return;
    }
    if (!w.attached) continue;  // nothing else is expected of it
    w.in.Feed(buf + at, static_cast<size_t>(n) - at);
    if (!DeliverKeys(w)) {
      Drop(w);
      return;
    }
  }
}

void OnHangup(Watcher& w, short revents) {
  if (revents & POLLIN) OnReadable(w);
  if (w.fd >= 0 && (revents & (POLLHUP | POLLERR | POLLNVAL)) && !(revents & POLLIN)) Drop(w);
}

void Watch(int i, short events);

template <int I>
void OnWatcherReady(short revents) {
  Watcher& w = gWatchers[I];
  if (w.fd < 0) return;
  if (revents & POLLOUT) {
    if (!Push(w)) {
      Drop(w);
      return;
    }
  }
  OnHangup(w, revents);
  if (w.fd >= 0) Watch(I, Events(w));
}
using ReadyFn = void (*)(short);
constexpr ReadyFn kWatcherReady[] = {OnWatcherReady<0>, OnWatcherReady<1>, OnWatcherReady<2>,
                                     OnWatcherReady<3>};
static_assert(std::size(kWatcherReady) == kSlots);

void Watch(int i, short events) {
  Watcher& w = gWatchers[i];
  if (w.fd < 0 || w.events == events) return;
  WaitAddSource(w.fd, events, kWatcherReady[i]);
  w.events = events;
}

}  // namespace

void WatchersOpen() {
  if (!gWatchers) gWatchers = new Watcher[kSlots];
}

bool AdoptWatcher(int fd) {
  // Attached watchers take kMaxWatchers slots at most, so one is free or held by a
  // connection that has not attached (yet): a list always gets in.
  int slot = -1;
  for (int i = 0; i < kSlots && slot < 0; ++i)
    if (gWatchers[i].fd < 0) slot = i;
  // A connection that never said what it wants gives its place up to a new one.
  for (int i = 0; i < kSlots && slot < 0; ++i)
    if (gWatchers[i].helloLen < 2) {
      Drop(gWatchers[i]);
      slot = i;
    }
  if (slot < 0) return false;  // the spare slot is still sending a summary or a refusal
  int size = kWatcherSendBuffer;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  Watcher& w = gWatchers[slot];
  w = Watcher{};
  w.fd = fd;
  ++gWatcherCount;
  w.out.assign(1, static_cast<char>(kConsoleLinkVersion));
  Push(w);
  Watch(slot, Events(w));
  return true;
}

// Before every wait: each attached watcher whose last frame has gone gets the next.
void FlushWatchers() {
  if (gWatcherCount == 0) return;
  const ConsoleWindowRect win = ConsoleCurrentWindow();
  LinkCursor cursor;
  cursor.column = win.x1 + ConsoleWhereX() - 1;
  cursor.row = win.y1 + ConsoleWhereY() - 1;
  cursor.visible = gCursorVisible;
  for (int i = 0; i < kSlots; ++i) {
    Watcher& w = gWatchers[i];
    if (w.fd < 0) continue;
    if (w.attached && !DeliverKeys(w)) {
      Drop(w);
      continue;
    }
    if (w.attached && w.out.size() < kFrameRoom) {
      LinkInfo info = CurrentInfo();
      info.seconds = 0;  // not worth a frame of its own
      if (w.full || info.minutesLeft != w.sentInfo.minutesLeft ||
          info.viewers != w.sentInfo.viewers || info.attached != w.sentInfo.attached) {
        LinkAppendFrame(w.out, kLinkInfo, LinkEncodeInfo(CurrentInfo()));
        w.sentInfo = info;
      }
      LinkAppendScreen(w.out, ScreenBuffer(), cursor, w.sent, w.sentCursor, w.full);
      w.full = false;
      for (; w.bells > 0; --w.bells) LinkAppendFrame(w.out, kLinkBell, {});
    }
    if (!Push(w)) {
      Drop(w);
      continue;
    }
    if (w.out.empty() && w.closeWhenSent) {
      Drop(w);
      continue;
    }
    Watch(i, Events(w));
  }
}

namespace {

std::string EndText(int code) {
  if (code == 255) return "Ctrl-Break at the local keyboard (exit code 255)";
  std::string how = "exit code " + std::to_string(code);
  if (!gEndMessage.empty()) return how + ": " + gEndMessage;
  if (LinuxHangupRequested()) return how + " (stopped by the board)";
  return how;
}

}  // namespace

void EndWatchers() {
  gEnding = true;
  if (gWatcherCount > 0) {
    FlushWatchers();
    const int code = LinuxExitCode();
    std::string end(1, static_cast<char>(code & 0xFF));
    end += EndText(code & 0xFF);
    for (Watcher& w : Slots()) {
      if (w.fd < 0) continue;
      if (w.attached) LinkAppendFrame(w.out, kLinkEnd, end);
      Push(w);
      Drop(w);
    }
  }
  PaceStop();
}

}  // namespace console_socket

using namespace console_socket;

void ConsoleSocketNoteMinutesLeft(int minutesLeft) { gMinutesLeft = minutesLeft; }

void ConsoleSocketSetCursorVisible(bool visible) { gCursorVisible = visible; }

void ConsoleSocketBell() {
  if (gWatcherCount == 0) return;
  for (Watcher& w : Slots())
    if (w.fd >= 0 && w.attached) ++w.bells;
}

void ConsoleSocketNoteMessage(const std::string& message) { gEndMessage = message; }

bool ConsoleSocketWatched() { return gWatcherCount > 0; }
