// Whose a terminal is. A board makes a terminal for each door's session (forkpty, or
// setsid and TIOCSCTTY) and the caller is on it; a board started in a terminal of its
// own hands its doors that terminal too, which is the board's, never a caller's; a
// sysop's shell starts the door on his own terminal as a job of its own.
#pragma once

#include <string>

// The terminal on `fd` was made for the door's session: the door's process group is the
// first of its session (the door leads the session, or shares it with the shell or
// script the board started in it: no job control put it in a group of its own), and the
// terminal is that session's controlling terminal, or the session has another one
// (the board gave the door a terminal apart from its session's). Otherwise `why` says
// whose it is.
bool TerminalMadeForDoor(int fd, std::string& why);

// The door leads the foreground process group of `ttyFd`, its controlling terminal: a
// job a shell started on it (or a session the door leads), not a door that merely sits
// in the process group of the board that started it.
bool DoorLeadsForeground(int ttyFd);
