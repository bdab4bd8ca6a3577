#include "platform/process/own_terminal_linux.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

bool TerminalMadeForDoor(int fd, std::string& why) {
  const bool firstGroup = getpgrp() == getsid(0);
  // Linux answers the session of a terminal only to a process it is the controlling
  // terminal of.
  if (tcgetsid(fd) >= 0) {
    if (firstGroup) return true;
    why = "its session's, in which the door runs as a job of a board or a shell";
    return false;
  }
  const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty >= 0) close(tty);
  if (firstGroup && tty >= 0) return true;
  why = tty >= 0 ? "not its session's, in which the door runs as a job"
                 : "not its controlling terminal: the door's session has none";
  return false;
}

bool DoorLeadsForeground(int ttyFd) {
  const pid_t group = getpgrp();
  return group == getpid() && tcgetpgrp(ttyFd) == group;
}
