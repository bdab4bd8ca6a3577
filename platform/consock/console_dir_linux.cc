#include "platform/consock/console_dir_linux.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/process/settings_linux.h"

namespace {

bool Set(const char* v) { return v && *v; }

// Makes the directory 0700 when `create` and it is missing.
bool MakeDir(const std::string& path, bool create, std::string& why) {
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
  if (lstat(path.c_str(), &st) != 0) {
    why = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    why = path + ": not a directory of this user's";
    return false;
  }
  if ((st.st_mode & 077) && chmod(path.c_str(), 0700) != 0) {
    why = path + ": open to other users";
    return false;
  }
  return true;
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

std::string ConsoleDirectory(bool create, std::string& why) {
  const SettingValue dirSetting = SettingGet("console_dir");
  const char* dir = dirSetting.set ? dirSetting.value.c_str() : nullptr;
  if (Set(dir)) {
    // The sysop's choice: it may be shared by a group; the sockets are the door user's
    // alone (0600) and each connection's user is checked.
    std::string path = dir;
    if (!MakeDir(path, create, why)) return {};
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      why = path + ": not a directory";
      return {};
    }
    return path;
  }
  std::string path = ConsoleDirectoryPath();
  if (!OwnPrivateDir(path, create, why)) return {};
  return path;
}

std::string ConsoleDirectoryPath() {
  const char* dir = std::getenv("DONORCHECK_CONSOLE_DIR");
  if (Set(dir)) return dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (Set(runtime)) return std::string(runtime) + "/donorcheck";
  const char* tmp = std::getenv("TMPDIR");
  return std::string(Set(tmp) ? tmp : "/tmp") + "/donorcheck-" + std::to_string(geteuid());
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
  if (path.size() >= sizeof a.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return true;
}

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
