/*
 * Turns the directory named to donorwatch into the list of directories to search. A name that
 * ConsoleDirNamedUser ties to a user is checked against that uid, and a mismatch becomes a
 * sentence in `untrusted` instead of an entry in `dirs`. Other names are taken without an
 * ownership check.
 */
#include "donorwatch/dirs.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "platform/consock/console_dir_linux.h"

namespace {

// Masks off the file-type bits, so 040755 gives "0755" and four digits always fit the buffer.
std::string Octal(mode_t mode) {
  char b[8];
  std::snprintf(b, sizeof b, "%04o", static_cast<unsigned>(mode & 07777));
  return b;
}

// Why `dir` is not the private directory of `uid` its name says; "" when it is.
std::string NotAsNamed(const std::string& dir, uid_t uid, const ConsoleDirState& s) {
  const std::string whose = "uid " + std::to_string(uid);
  switch (s.kind) {
    case ConsoleDirState::kOtherOwner:
      return dir + " belongs to user " + UserName(s.owner) + ", not to " + whose + ": not trusted";
    case ConsoleDirState::kOpen:
      return dir + " is open to other users (mode " + Octal(s.mode) + "), not " + whose +
             "'s alone: not trusted";
    case ConsoleDirState::kLink:
      return dir + " is a symbolic link, not a directory of " + whose + "'s: not trusted";
    case ConsoleDirState::kNotDirectory:
      return dir + " is not a directory: not trusted";
    // A missing directory lands here too, so `untrusted` stays empty and `missing` can report it.
    default:
      return "";
  }
}

}  // namespace

std::string UserName(uid_t uid) {
  if (struct passwd* pw = getpwuid(uid)) return pw->pw_name;
  return std::to_string(uid);
}

WatchDirs FindWatchDirs(const std::string& dir) {
  WatchDirs w;
  uid_t uid;
  bool beside;
  if (!ConsoleDirNamedUser(dir, uid, beside)) {
    struct stat st;
    // Other failures, such as EACCES, keep the directory listed, so reading it reports the error.
    if (stat(dir.c_str(), &st) != 0 && errno == ENOENT)
      w.missing = true;
    else
      w.dirs.push_back(dir);
    return w;
  }
  const ConsoleDirState s = ConsoleDirCheck(dir, uid);
  if (s.kind == ConsoleDirState::kOwn || s.kind == ConsoleDirState::kUnreadable)
    w.dirs.push_back(dir);  // an unreadable one is named with its reason when it is read
  else
    w.untrusted = NotAsNamed(dir, uid, s);
  // Runs even when the named directory was rejected: `untrusted` and `dirs` can both be filled.
  if (!beside)
    for (const std::string& made : ConsoleDirsMadeBeside(dir, uid)) w.dirs.push_back(made);
  w.missing = w.dirs.empty() && s.kind == ConsoleDirState::kMissing;
  return w;
}
