#include "platform/consock/console_dir_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/process/settings_linux.h"

namespace {

bool Set(const char* v) { return v && *v; }

// Makes the directory 0700 when `create` and it is missing.
bool MakeDir(const std::string& path, bool create, std::string& why) {
  // An existing path passes whatever it is, even a plain file, and without `create` a missing one
  // passes too, so callers must stat the result. Only the last path component is made.
  if (create && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    why = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// A directory of our own: made 0700 when missing, and refused when it is a link, not a
// directory, another user's, or open to others' writes (narrowed when it is ours).
bool OwnPrivateDir(const std::string& path, bool create, std::string& why) {
  if (!MakeDir(path, create, why)) return false;
  struct stat st;
  // lstat does not follow a link, so a link fails the S_ISDIR test below even when it leads to
  // this user's own directory.
  if (lstat(path.c_str(), &st) != 0) {
    why = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    why = path + ": not a directory of this user's";
    return false;
  }
  // Any group or other permission bit triggers the narrowing: 0755 & 077 is 055, so the mode
  // becomes 0700, while 0700 gives 0 and is left alone.
  if ((st.st_mode & 077) && chmod(path.c_str(), 0700) != 0) {
    why = path + ": open to other users";
    return false;
  }
  return true;
}

// What another user made of this user's name (the door names users by number: it looks
// up no user database).
std::string TakenBecause(const std::string& path, const ConsoleDirState& s) {
  switch (s.kind) {
    case ConsoleDirState::kNotDirectory:
      return path + " is taken (it is not a directory)";
    case ConsoleDirState::kLink:
      return path + " is taken (it is a symbolic link)";
    case ConsoleDirState::kOtherOwner:
      return path + " is taken (it belongs to user " + std::to_string(s.owner) + ")";
    default:
      return path + ": not a directory of this user's";
  }
}

// The default directory in the temporary directory: ours, or when another user has taken
// its name, a private one of our own beside it (one a door made before, else a new one).
std::string PerUserDir(const std::string& path, std::string& why, std::string& note) {
  if (!MakeDir(path, true, why)) return {};
  const ConsoleDirState s = ConsoleDirCheck(path, geteuid());
  if (s.kind == ConsoleDirState::kOwn || s.kind == ConsoleDirState::kOpen)
    return OwnPrivateDir(path, false, why) ? path : std::string();
  if (s.kind == ConsoleDirState::kUnreadable) {
    why = path + ": " + std::strerror(s.error);
    return {};
  }
  const std::string taken = TakenBecause(path, s);
  const std::vector<std::string> made = ConsoleDirsMadeBeside(path, geteuid());
  if (!made.empty()) {
    note = taken + "; offered in " + made.front() + " instead";
    return made.front();
  }
  std::string fresh = path + ".XXXXXX";
  if (!mkdtemp(fresh.data())) {
    why = taken + ", and " + fresh + " could not be made: " + std::strerror(errno);
    return {};
  }
  note = taken + "; offered in a new directory of this user's own, " + fresh;
  return fresh;
}

}  // namespace

bool ConsoleSocketsOff() {
  const SettingValue s = SettingGet("console");
  if (!s.set) return false;
  const std::string v = SettingLower(SettingTrim(s.value));
  if (v == "off" || v == "no" || v == "0") return true;
  if (v == "on" || v == "yes" || v == "1") return false;
  // A word the door does not know was most likely meant to switch it off: a console
  // offered against the sysop's wish is worse than one missing.
  SettingProblem(s, "not on or off (yes, no, 1, 0): no console offered");
  return true;
}

std::string ConsoleDirectory(std::string& why, std::string& note) {
  note.clear();
  const SettingValue dirSetting = SettingGet("console_dir");
  const char* dir = dirSetting.set ? dirSetting.value.c_str() : nullptr;
  if (Set(dir)) {
    // The sysop's choice: it may be shared by a group; the sockets are the door user's
    // alone (0600) and each connection's user is checked.
    std::string path = dir;
    if (!MakeDir(path, true, why)) return {};
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      why = path + ": not a directory";
      return {};
    }
    return path;
  }
  std::string path = ConsoleDirectoryPath();
  uid_t named;
  bool beside;
  if (ConsoleDirNamedUser(path, named, beside)) return PerUserDir(path, why, note);
  if (!OwnPrivateDir(path, true, why)) return {};
  return path;
}

// An empty variable counts as unset. The temporary directory may be shared, so the name there
// carries the user number: user 1000 gets /tmp/donorcheck-1000.
std::string ConsoleDirectoryPath() {
  const char* dir = std::getenv("DONORCHECK_CONSOLE_DIR");
  if (Set(dir)) return dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (Set(runtime)) return std::string(runtime) + "/donorcheck";
  const char* tmp = std::getenv("TMPDIR");
  return std::string(Set(tmp) ? tmp : "/tmp") + "/donorcheck-" + std::to_string(geteuid());
}

bool ConsoleDirNamedUser(const std::string& dir, uid_t& uid, bool& madeBeside) {
  std::string_view name = dir;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  name = name.substr(name.rfind('/') + 1);
  constexpr std::string_view kPrefix = "donorcheck-";
  if (!name.starts_with(kPrefix)) return false;
  name.remove_prefix(kPrefix.size());
  size_t digits = 0;
  uint64_t v = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9' && digits < 10)
    v = v * 10 + static_cast<uint64_t>(name[digits++] - '0');
  if (digits == 0 || v > static_cast<uid_t>(-2)) return false;
  name.remove_prefix(digits);
  madeBeside = !name.empty();
  // mkdtemp's six letters and digits.
  if (madeBeside) {
    if (name.size() != 7 || name[0] != '.') return false;
    for (char c : name.substr(1))
      if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  uid = static_cast<uid_t>(v);
  return true;
}

ConsoleDirState ConsoleDirCheck(const std::string& dir, uid_t uid) {
  ConsoleDirState s{};
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) {
    s.kind = errno == ENOENT ? ConsoleDirState::kMissing : ConsoleDirState::kUnreadable;
    s.error = errno;
    return s;
  }
  s.owner = st.st_uid;
  s.mode = st.st_mode & 07777;
  if (S_ISLNK(st.st_mode))
    s.kind = ConsoleDirState::kLink;
  else if (!S_ISDIR(st.st_mode))
    s.kind = ConsoleDirState::kNotDirectory;
  else if (st.st_uid != uid)
    s.kind = ConsoleDirState::kOtherOwner;
  else if (st.st_mode & 077)
    s.kind = ConsoleDirState::kOpen;
  else
    s.kind = ConsoleDirState::kOwn;
  return s;
}

std::vector<std::string> ConsoleDirsMadeBeside(const std::string& dir, uid_t uid) {
  std::vector<std::string> found;
  const size_t slash = dir.rfind('/');
  const std::string parent = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : dir.substr(0, slash);
  const std::string base = dir.substr(slash == std::string::npos ? 0 : slash + 1) + ".";
  DIR* d = opendir(parent.c_str());
  if (!d) return found;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    uid_t named;
    bool beside;
    if (!name.starts_with(base) || !ConsoleDirNamedUser(name, named, beside) || !beside) continue;
    const std::string path = (parent == "/" ? "" : parent) + "/" + name;
    if (ConsoleDirCheck(path, uid).kind == ConsoleDirState::kOwn) found.push_back(path);
  }
  closedir(d);
  std::sort(found.begin(), found.end());
  return found;
}

std::string ConsoleSocketName(int node, int copy) {
  std::string name = "node" + std::to_string(node);
  if (copy > 1) name += "-" + std::to_string(copy);
  return name + ".sock";
}

bool ParseConsoleSocketName(std::string_view name, int& node, int& copy) {
  if (!name.starts_with("node") || !name.ends_with(".sock")) return false;
  std::string_view mid = name.substr(4, name.size() - 9);
  node = 0;
  copy = 1;
  size_t i = 0;
  auto number = [&](int& v) {
    size_t start = i;
    v = 0;
    while (i < mid.size() && mid[i] >= '0' && mid[i] <= '9' && i - start < 6)
      v = v * 10 + (mid[i++] - '0');
    return i > start;
  };
  if (!number(node)) return false;
  if (i < mid.size()) {
    if (mid[i++] != '-' || !number(copy) || copy < 2) return false;
  }
  return i == mid.size();
}

bool ConsoleAddress(const std::string& path, sockaddr_un& a) {
  a = sockaddr_un{};
  // sun_path must also hold the closing NUL that the copy below includes: with Linux's 108 bytes,
  // the longest path is 107.
  if (path.size() >= sizeof a.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The socket is non-blocking only while connecting, so that a full queue gives EAGAIN instead of
// blocking past the bound. With `timeoutMs` 100 and a queue that stays full, it tries six times
// with five sleeps of 20 ms.
int ConsoleConnect(const std::string& path, int timeoutMs) {
  struct sockaddr_un a;
  if (!ConsoleAddress(path, a)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // A Unix socket's connect completes at once or says EAGAIN (the queue is full): try
  // again a few times a second until the bound.
  for (int waited = 0;; waited += 20) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN || waited >= timeoutMs) {
      close(fd);
      // close may change errno, so the error from connect is put back for the caller.
      errno = e;
      return -1;
    }
    usleep(20000);
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool ConsoleDirSafeToOffer(const std::string& dir, std::string& why) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    why = dir + ": " + std::strerror(errno);
    return false;
  }
  // The sticky bit keeps other users from removing the door's socket, but not the
  // directory's owner: only root's or our own will do.
  if ((st.st_mode & S_ISVTX) && st.st_uid != geteuid() && st.st_uid != 0) {
    why = dir + " belongs to user " + std::to_string(st.st_uid) +
          ", who could rename this door's socket away and put another in its place (use a "
          "directory of root's or of this user's)";
    return false;
  }
  if (st.st_mode & S_ISVTX) return true;
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    why = dir + " belongs to user " + std::to_string(st.st_uid) +
          ", who could put another socket in this door's place (give it the sticky bit)";
    return false;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    why = dir +
          " may be written by other users and has no sticky bit (chmod +t it, or give "
          "each board user a directory of its own)";
    return false;
  }
  return true;
}

bool ConsolePeerTrusted(uid_t peer, const std::string& dir) {
  if (peer == geteuid() || peer == 0) return true;
  uid_t named;
  bool beside;
  if (ConsoleDirNamedUser(dir, named, beside))
    return peer == named && ConsoleDirCheck(dir, named).kind == ConsoleDirState::kOwn;
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && st.st_uid == peer && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

bool ConsolePeerUser(int fd, uid_t& uid) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  uid = cred.uid;
  return true;
}
