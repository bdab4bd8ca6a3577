// The node's console socket: its name in the console directory, binding it (a dead
// door's socket is replaced, a live door's is left to it), accepting connections of the
// door's own user and root, and removing it at the end. The watchers themselves are in
// console_watchers_linux.cc.
#include "platform/consock/console_socket_linux.h"

#include <dirent.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/consock/console_dir_linux.h"
#include "platform/consock/console_link.h"
#include "platform/consock/console_pace_linux.h"
#include "platform/consock/console_watchers_linux.h"
#include "platform/process/linux.h"
#include "platform/process/sysoplog_linux.h"
#include "platform/process/wait_linux.h"
#include "platform/terminal/terminal_linux.h"

using namespace console_socket;

namespace {

// Random names tried once the node's usual ones are held by other users.
constexpr int kRandomNames = 32;

int gListenFd = -1;
bool gOffered = false;
std::string gPath;
char gSignalPath[108];  // sun_path's size: what the fatal-signal handler unlinks
// The socket's file as bound: only that is removed at the end, wherever in its directory
// it now is, and nothing another has put under its name.
dev_t gSocketDev = 0;
ino_t gSocketIno = 0;

bool IsOurSocket(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == gSocketDev &&
         st.st_ino == gSocketIno;
}

void Log(const std::string& line) { LinuxSysopLogLine(line); }

std::string NodeLabel() { return "Node " + std::to_string(gNode) + "'s console: "; }

// Only the door's own user and root.
bool Allowed(int fd, uid_t& uid) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  uid = cred.uid;
  return cred.uid == 0 || cred.uid == geteuid();
}

// Turns a connection away with a reason, without waiting for it to take it.
void TurnAway(int fd, const char* why) {
  std::string out(1, static_cast<char>(kConsoleLinkVersion));
  LinkAppendFrame(out, kLinkRefused, why);
  ssize_t ignored = send(fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  (void)ignored;
  close(fd);
}

// Connections are taken a few at a time and a few a second: a loop that connects and
// goes costs the door little, and a sysop's own connection still gets in within a second.
constexpr int kAcceptsPerSecond = 10;
constexpr int kAcceptBurst = 8;
Pace gAcceptPace;

void OnListenReady(short);

void ResumeListening() {
  if (gListenFd >= 0) WaitAddSource(gListenFd, POLLIN, OnListenReady);
}

void OnListenReady(short) {
  WatchersOpen();
  for (int rounds = 0; rounds < 4; ++rounds) {
    if (PaceTokens(gAcceptPace, kAcceptsPerSecond, kAcceptBurst) == 0) {
      // Left out of the waits until a token has come back.
      WaitAddSource(gListenFd, 0, OnListenReady);
      PaceResumeLater(gAcceptPace, kAcceptsPerSecond, ResumeListening);
      return;
    }
    int fd = accept4(gListenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    PaceTake(gAcceptPace, kAcceptsPerSecond, kAcceptBurst);
    uid_t uid = static_cast<uid_t>(-1);
    if (!Allowed(fd, uid)) {
      Log(NodeLabel() + "refused a watcher of user " + std::to_string(uid) +
          " (only this door's user and root may watch)");
      TurnAway(fd, "only the door's own user and root may watch this node");
      continue;
    }
    if (!AdoptWatcher(fd)) TurnAway(fd, "busy, try again");
  }
}

// Our socket, where it is still ours: under its name, or renamed within its directory
// (by the directory's owner); a file someone has put under its name is left alone.
void Unlink() {
  if (!gPath.empty() && IsOurSocket(gPath.c_str())) {
    unlink(gPath.c_str());
  } else if (!gPath.empty()) {
    const std::string dir = gPath.substr(0, gPath.rfind('/'));
    if (DIR* d = opendir(dir.c_str())) {
      while (struct dirent* e = readdir(d)) {
        if (e->d_ino != gSocketIno) continue;
        const std::string moved = dir + "/" + e->d_name;
        if (IsOurSocket(moved.c_str())) unlink(moved.c_str());
        break;
      }
      closedir(d);
    }
  }
  gPath.clear();
  gSignalPath[0] = '\0';
}

// On the way out: the last screen, then how the door ended, to whoever takes it now.
void AtTerminate() {
  EndWatchers();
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
  struct sockaddr_un a;
  if (!ConsoleAddress(path, a)) return -1;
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
  std::string why, note;
  const std::string dir = ConsoleDirectory(why, note);
  if (dir.empty()) {
    Log(NodeLabel() + "not offered: " + why);
    return;
  }
  if (!note.empty()) Log(NodeLabel() + note);
  if (!ConsoleDirSafeToOffer(dir, why)) {
    Log(NodeLabel() + "not offered: " + why);
    return;
  }
  // node1.sock, then node1-2 ... node1-9 for further doors of the node. A name another
  // user holds (which the sticky bit keeps us from removing) is passed over; when those
  // run out, names drawn at random, which a squatter cannot all hold. A watcher looks at
  // every name of the node and attaches only to a door it trusts.
  std::string squatted;
  for (int attempt = 1; attempt <= 9 + kRandomNames; ++attempt) {
    int copy = attempt;
    if (attempt > 9) {
      if (squatted.empty()) break;  // nine doors of this user's own on the node
      uint32_t r = 0;
      if (getrandom(&r, sizeof r, 0) != sizeof r)
        r = static_cast<uint32_t>(getpid() * 2654435761u + WaitNowMs());
      copy = 10 + static_cast<int>(r % 999990);
    }
    const std::string name = ConsoleSocketName(node, copy);
    const std::string path = dir + "/" + name;
    int fd = BindAt(path);
    if (fd < 0 && errno == EADDRINUSE) {
      struct stat st;
      if (squatted.empty() && lstat(path.c_str(), &st) == 0 && st.st_uid != geteuid())
        squatted = name + " is user " + std::to_string(st.st_uid) + "'s, not a door of this user's";
      continue;
    }
    if (fd < 0) {
      Log(NodeLabel() + "not offered: " + path + ": " + std::strerror(errno));
      return;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      Log(NodeLabel() + "not offered: " + path + ": " + std::strerror(errno));
      close(fd);
      return;
    }
    gSocketDev = st.st_dev;
    gSocketIno = st.st_ino;
    gListenFd = fd;
    gPath = path;
    std::memcpy(gSignalPath, path.c_str(), path.size() + 1);
    if (copy > 1 && !squatted.empty())
      Log(NodeLabel() + squatted + "; this one is " + name);
    else if (copy > 1)
      Log(NodeLabel() + "another door offers " + ConsoleSocketName(node, 1) + "; this one is " +
          name);
    WaitAddFlusher(FlushWatchers);
    WaitAddSource(gListenFd, POLLIN, OnListenReady);
    LinuxAtTerminate(AtTerminate);
    LinuxAtEndingSignal(ConsoleSocketRemoveOnSignal);
    std::atexit(Unlink);  // a plain return from main, too
    return;
  }
  if (!squatted.empty())
    Log(NodeLabel() + "not offered: every name tried is taken (" + squatted + ")");
  else
    Log(NodeLabel() + "not offered: nine doors offer node " + std::to_string(node) + " already");
}

const std::string& ConsoleSocketPath() { return gPath; }

void ConsoleSocketRemoveOnSignal() {
  if (gSignalPath[0] && IsOurSocket(gSignalPath)) unlink(gSignalPath);
}
