// Where the nodes' console sockets live and what they are called; shared by the door,
// which offers its node's console there, and donorwatch, which finds the nodes there.
//
// The directory: DONORCHECK_CONSOLE_DIR when it is set; else "donorcheck" in
// $XDG_RUNTIME_DIR; else "donorcheck-UID" in the temporary directory ($TMPDIR, /tmp).
// The last two are made 0700 and used only when they belong to this user and no one
// else may write in them, so that nobody can plant a socket for another user's door.
// When another user has taken "donorcheck-UID" first, the door makes a private one of
// its own beside it, "donorcheck-UID.XXXXXX", where donorwatch looks too: a squatter
// denies nobody the console and is never spoken to.
// DONORCHECK_CONSOLE=off turns the console off.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

struct sockaddr_un;

// The `console` setting says off (off, no, 0, in any case), or cannot be read, which
// the sysop is told.
bool ConsoleSocketsOff();
// The door's directory, made when it is missing; empty (with the reason in `why`) when
// there is none fit to use. `note` says when the usual one was taken by another and
// which one of its own the door uses instead.
std::string ConsoleDirectory(std::string& why, std::string& note);
// The directory's path as the settings give it, before any check.
std::string ConsoleDirectoryPath();
// "node1.sock" for the first door on node 1, "node1-2.sock" for a second one, ...
std::string ConsoleSocketName(int node, int copy);
bool ParseConsoleSocketName(std::string_view name, int& node, int& copy);
// The user whose per-user directory `dir` is by its name ("donorcheck-UID", or
// "donorcheck-UID.XXXXXX" made beside it, then `madeBeside` is set); false for any other
// name.
bool ConsoleDirNamedUser(const std::string& dir, uid_t& uid, bool& madeBeside);

// What a per-user directory is found to be, against the user its name says.
struct ConsoleDirState {
  enum Kind { kOwn, kMissing, kNotDirectory, kLink, kOtherOwner, kOpen, kUnreadable } kind;
  uid_t owner = 0;
  mode_t mode = 0;
  int error = 0;  // kUnreadable: lstat's errno
};
// kOwn when `dir` is a directory (not a link) owned by `uid` with mode 0700.
ConsoleDirState ConsoleDirCheck(const std::string& dir, uid_t uid);
// The private directories a door made beside the per-user `dir` ("dir.XXXXXX") that are
// `uid`'s own (ConsoleDirCheck), sorted by name.
std::vector<std::string> ConsoleDirsMadeBeside(const std::string& dir, uid_t uid);

// The address of the socket at `path`; false with errno ENAMETOOLONG when it does not fit.
bool ConsoleAddress(const std::string& path, sockaddr_un& a);
// A connected stream socket to `path` (close-on-exec, blocking), or -1 with errno set.
// A door that is not accepting (stopped, its queue full) is tried for `timeoutMs`, then
// given up with EAGAIN.
int ConsoleConnect(const std::string& path, int timeoutMs);

// The door offers its console only where nobody else can take its socket's place: a
// directory that only its owner (this user or root) can write, or one with the sticky
// bit (where nobody removes another user's file). False with the reason otherwise.
bool ConsoleDirSafeToOffer(const std::string& dir, std::string& why);
// A door a watcher may type into: the peer of a console socket runs as the watcher's own
// user, as root, as the user whose per-user directory `dir` is by name (when it is that
// user's own, ConsoleDirCheck), or, for a directory of any other name, as the owner of a
// directory nobody else may write.
bool ConsolePeerTrusted(uid_t peer, const std::string& dir);
// The user a connected console socket's other end runs as; false when it cannot be told.
bool ConsolePeerUser(int fd, uid_t& uid);
