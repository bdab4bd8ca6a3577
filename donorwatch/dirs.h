// Where donorwatch looks for the doors of a console directory, and whether that directory
// is what its name says before any socket in it is spoken to.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct WatchDirs {
  // The directories to look in: the one named, when it may be trusted, and beside a
  // per-user "donorcheck-UID" the private ones its doors made when that name was taken.
  std::vector<std::string> dirs;
  // The named directory is not what its name says: why, for the sysop. Its sockets are
  // never connected to.
  std::string untrusted;
  // Nothing is there: the named directory does not exist (nor any made beside it).
  bool missing = false;
};

WatchDirs FindWatchDirs(const std::string& dir);

// A user's name, or the number when the user has none.
std::string UserName(uid_t uid);
