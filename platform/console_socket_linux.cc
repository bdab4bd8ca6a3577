#include "platform/console_socket_linux.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <span>

#include "platform/console.h"
#include "platform/console_dir_linux.h"
#include "platform/console_link.h"
#include "platform/keyboard.h"
#include "platform/linux.h"
#include "platform/terminal_linux.h"
#include "platform/wait_linux.h"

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
// Keys a holder typed ahead wait here while the door's key queue is full; past this the
// socket keeps them (it is no longer read), so that a paste is slowed, not cut.
constexpr size_t kKeyBacklog = 4096;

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
  uint8_t sent[kCells];
  LinkCursor sentCursor;
};

int gListenFd = -1;
bool gOffered = false;
std::string gPath;
char gSignalPath[108];  // sun_path's size: what the fatal-signal handler unlinks
int gNode = 0;
std::string gCallerName;
int gMinutesLeft = 0;
long long gStartMs = 0;
bool gCursorVisible = true;
std::string gEndMessage;
// Made at the first connection: a door that nobody watches keeps no page for them (a
// board runs hundreds of doors).
Watcher* gWatchers = nullptr;
std::span<Watcher> Slots() {
  return {gWatchers, gWatchers ? static_cast<size_t>(kSlots) : 0};
}
int gWatcherCount = 0;  // connections open: the flusher's one test when nobody watches

void Log(const std::string& line) {
  if (TerminalFdIsLinkOrConsole(2)) return;
  std::string l = line + "\n";
  LinuxBoardLogWrite(l.data(), l.size());
}

std::string NodeLabel() { return "Node " + std::to_string(gNode) + "'s console: "; }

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
  if (!next || !TerminalHeadless()) return;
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
  // The keyboard is the watcher's only when the node has no sysop's terminal of its own.
  w.keyboard = HolderCount() == 0 && TerminalHeadless();
  w.attached = true;
  static unsigned attachments = 0;
  w.since = ++attachments;
  w.full = true;
  w.bells = 0;
  LinkAppendFrame(w.out, kLinkWelcome, std::string(1, w.keyboard ? '\1' : '\0'));
}

void OnKey(const Watcher& w, std::string_view p) {
  if (!w.keyboard || p.size() != 2 || !TerminalHeadless()) return;
  const uint8_t code = static_cast<uint8_t>(p[1]);
  switch (static_cast<KeyKind>(p[0])) {
    case KeyKind::kChar: ConsoleQueueKey(code); break;
    case KeyKind::kExtended: ConsoleQueueExtendedKey(code); break;
    case KeyKind::kBreak:
      // As the sysop's own Ctrl-C: a pending break, and 03h in the queue for loops that
      // only poll for keys.
      ConsoleSignalBreak();
      ConsoleQueueKey(3);
      break;
  }
}

// Keys typed ahead go into the door's queue as far as it has room. False when what
// waits cannot be keys (no frame in a whole backlog): that watcher is let go.
bool DeliverKeys(Watcher& w) {
  uint8_t type;
  std::string payload;
  // A viewer's keys go nowhere, whatever the room.
  const auto room = [&] { return !w.keyboard || ConsoleKeyRoom() >= 2; };
  while (room() && w.in.Next(type, payload))
    if (type == kLinkKey) OnKey(w, payload);
  return !(room() && w.in.Pending() >= kKeyBacklog);
}

// What the wait core watches for a watcher: its keys while there is room for them, the
// socket's room while frames wait.
short Events(const Watcher& w) {
  return static_cast<short>((w.in.Pending() < kKeyBacklog ? POLLIN : 0) | (w.out.empty() ? 0 : POLLOUT));
}

void OnReadable(Watcher& w) {
  char buf[512];
  for (int rounds = 0; rounds < 8 && w.in.Pending() < kKeyBacklog; ++rounds) {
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

// Only the door's own user and root.
bool Allowed(int fd, uid_t& uid) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  uid = cred.uid;
  return cred.uid == 0 || cred.uid == geteuid();
}

void OnListenReady(short) {
  if (!gWatchers) gWatchers = new Watcher[kSlots];
  for (int rounds = 0; rounds < 4; ++rounds) {
    int fd = accept4(gListenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    uid_t uid = static_cast<uid_t>(-1);
    if (!Allowed(fd, uid)) {
      Log(NodeLabel() + "refused a watcher of user " + std::to_string(uid) +
          " (only this door's user and root may watch)");
      std::string out(1, static_cast<char>(kConsoleLinkVersion));
      LinkAppendFrame(out, kLinkRefused, "only the door's own user and root may watch this node");
      ssize_t ignored = send(fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      (void)ignored;
      close(fd);
      continue;
    }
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
    if (slot < 0) {  // the spare slot is still sending a summary or a refusal
      std::string out(1, static_cast<char>(kConsoleLinkVersion));
      LinkAppendFrame(out, kLinkRefused, "busy, try again");
      ssize_t ignored = send(fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      (void)ignored;
      close(fd);
      continue;
    }
    int size = kWatcherSendBuffer;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    Watcher& w = gWatchers[slot];
    w = Watcher{};
    w.fd = fd;
    ++gWatcherCount;
    w.out.assign(1, static_cast<char>(kConsoleLinkVersion));
    Push(w);
    Watch(slot, Events(w));
  }
}

// Before every wait: each attached watcher whose last frame has gone gets the next.
void Flush() {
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

std::string EndText(int code) {
  if (code == 255) return "Ctrl-Break at the local keyboard (exit code 255)";
  std::string how = "exit code " + std::to_string(code);
  if (!gEndMessage.empty()) return how + ": " + gEndMessage;
  if (LinuxHangupRequested()) return how + " (stopped by the board)";
  return how;
}

void Unlink() {
  if (!gPath.empty()) unlink(gPath.c_str());
  gPath.clear();
  gSignalPath[0] = '\0';
}

// On the way out: the last screen, then how the door ended, to whoever takes it now.
void AtTerminate() {
  gEnding = true;
  if (gWatcherCount > 0) {
    Flush();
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
  if (gListenFd >= 0) {
    WaitRemoveSource(gListenFd);
    close(gListenFd);
    gListenFd = -1;
  }
  Unlink();
}

// Binds `path`; a socket there that nobody answers is a dead door's and is replaced.
// Returns the listening socket, -1 with errno (EADDRINUSE: a live door has it).
int BindAt(const std::string& path) {
  struct sockaddr_un a {};
  if (path.size() >= sizeof a.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // 0600 from the start: no moment in which another user could connect.
    mode_t old = umask(0177);
    int r = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int e = errno;
    umask(old);
    if (r == 0 && listen(fd, 4) == 0) return fd;
    close(fd);
    if (r == 0 || e != EADDRINUSE || attempt > 0) {
      errno = r == 0 ? EIO : e;
      return -1;
    }
    // The probe does not wait: a live door that is not accepting just now (its queue
    // full, the process stopped) must not hold this one at its start.
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) return -1;
    int c = connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    e = errno;
    close(probe);
    if (c == 0 || e == EAGAIN || e == EINPROGRESS) {
      errno = EADDRINUSE;
      return -1;
    }
    errno = e;
    // Only a socket of our own is taken for a dead door's; anything else stays.
    struct stat st;
    if (errno != ECONNREFUSED || lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
        st.st_uid != geteuid()) {
      errno = EADDRINUSE;
      return -1;
    }
    unlink(path.c_str());
  }
  return -1;
}

}  // namespace

void ConsoleSocketOffer(int node, const std::string& callerName, int minutesLeft) {
  gCallerName = callerName;
  gMinutesLeft = minutesLeft;
  if (gOffered) return;
  gOffered = true;
  gNode = node;
  gStartMs = WaitNowMs();
  if (ConsoleSocketsOff()) return;
  std::string why;
  const std::string dir = ConsoleDirectory(true, why);
  if (dir.empty()) {
    Log(NodeLabel() + "not offered: " + why);
    return;
  }
  for (int copy = 1; copy <= 9; ++copy) {
    const std::string path = dir + "/" + ConsoleSocketName(node, copy);
    int fd = BindAt(path);
    if (fd < 0 && errno == EADDRINUSE) continue;
    if (fd < 0) {
      Log(NodeLabel() + "not offered: " + path + ": " + std::strerror(errno));
      return;
    }
    gListenFd = fd;
    gPath = path;
    std::memcpy(gSignalPath, path.c_str(), path.size() + 1);
    if (copy > 1)
      Log(NodeLabel() + "another door offers " + ConsoleSocketName(node, 1) +
          "; this one is " + ConsoleSocketName(node, copy));
    WaitAddFlusher(Flush);
    WaitAddSource(gListenFd, POLLIN, OnListenReady);
    LinuxAtTerminate(AtTerminate);
    std::atexit(Unlink);  // a plain return from main, too
    return;
  }
  Log(NodeLabel() + "not offered: nine doors offer node " + std::to_string(node) + " already");
}

void ConsoleSocketNoteMinutesLeft(int minutesLeft) { gMinutesLeft = minutesLeft; }

void ConsoleSocketSetCursorVisible(bool visible) { gCursorVisible = visible; }

void ConsoleSocketBell() {
  if (gWatcherCount == 0) return;
  for (Watcher& w : Slots())
    if (w.fd >= 0 && w.attached) ++w.bells;
}

void ConsoleSocketNoteMessage(const std::string& message) { gEndMessage = message; }

const std::string& ConsoleSocketPath() { return gPath; }

void ConsoleSocketRemoveOnSignal() {
  if (gSignalPath[0]) unlink(gSignalPath);
}
