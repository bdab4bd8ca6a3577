// The link a DOOR32.SYS names, on Linux: its handle is a descriptor of the door's own
// process when the board hands the caller's socket or line down; boards that run the
// door on a pseudo-terminal or pipes write a number of their own process instead, and
// the caller is then on standard input/output. Comm type 0 is the board handing the
// caller over, whichever way: what the door was given tells where the caller is.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/link/port_setting_linux.h"
#include "platform/pc/host.h"
#include "platform/process/own_terminal_linux.h"
#include "platform/process/settings_linux.h"

namespace {

// The port setting as the sysop wrote it: the environment's name, or the file's line.
std::string PortsNamed() {
  const SettingValue s = SettingGet("ports");
  if (!s.source.empty()) return s.name + " (" + s.source + ")";
  return "DONORCHECK_PORTS";
}

// The first port: DOOR32.SYS names no port, and the door puts a remote caller there.
constexpr uint32_t kFirstPort = 0;

// Open and inherited from the board. Every descriptor the door opens itself is
// close-on-exec, so a stale handle that happens to equal one of them is never taken.
bool IsInherited(int32_t handle) {
  if (handle < 0) return false;
  const int flags = fcntl(handle, F_GETFD);
  return flags >= 0 && !(flags & FD_CLOEXEC);
}

// A connected stream socket: a listening socket or a datagram one is no caller.
bool IsCallerSocket(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  sockaddr_storage peer;
  socklen_t plen = sizeof peer;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0;
}

// What a caller can be on: a pipe, a socket, or a terminal the board made for the door.
// /dev/null, a regular file (a board's log) and a terminal the door merely inherited (the
// board's own, or the sysop's shell's) are not.
bool CanCarryCaller(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  std::string whose;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ||
         (S_ISCHR(st.st_mode) && isatty(fd) && TerminalMadeForDoor(fd, whose));
}

std::string KindOf(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return "not open";
  if (std::string whose; isatty(fd) && !TerminalMadeForDoor(fd, whose))
    return "a terminal that is not the door's (" + whose + ")";
  if (S_ISREG(st.st_mode)) return "a regular file";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISCHR(st.st_mode)) return "a device that is not a terminal";
  return "neither a terminal, a pipe nor a socket";
}

// The handle as the file gave it: its number, or the line quoted with its control
// characters as ^X, so that a log line never carries a terminal command.
std::string Shown(int32_t handle, const Text& line) {
  std::string_view v = line.View();
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  if (handle >= 0 ? v == std::to_string(handle) : v == "-1") return std::string(v);
  std::string q = "\"";
  for (unsigned char c : v) {
    if (c < 32 || c == 127) {
      q += '^';
      q += c == 127 ? '?' : static_cast<char>(c + 64);
    } else {
      q += static_cast<char>(c);
    }
  }
  return q + "\"";
}

PortEndpoint HandedDownSocket(int32_t handle) {
  PortEndpoint ep;
  ep.kind = PortKind::kFd;
  ep.fd = handle;  // no mark: no greeting, telnet once the peer shows it
  return ep;
}

// Comm type 0: standard input and output that can carry a caller hold the caller (the
// board may be reading the handle's socket itself; a terminal only when the board made it
// for the door); otherwise an inherited socket at
// the handle is the caller's; otherwise nobody is there and the run is local.
std::string CommTypeZero(int32_t handle, const std::string& fd, bool& local) {
  if (PortSettingNames(kPortZero)) {
    local = true;  // the start-up applies the COM0 entry
    // A refused entry still makes the run remote, so that the sysop hears why rather than
    // the caller getting the sysop's console; but it names no link, and the line says so.
    if (!PortEndpointFor(kPortZero).problem.empty())
      return "a remote run, but " + PortsNamed() + " names nothing the door can use for COM0";
    return HostPortZeroHasEndpoint() ? "a remote run on COM0, as " + PortsNamed() + " says"
                                     : "a local run, as " + PortsNamed() + " says (COM0=none)";
  }
  const bool named = PortSettingNames(kFirstPort);
  // A setting that names COM1's endpoint holds over what the board handed down, and the
  // line says so rather than naming a link the door does not use.
  const std::string setting = "a remote run on the endpoint " + PortsNamed() + " names for COM1";
  if (CanCarryCaller(0) && CanCarryCaller(1)) {
    local = false;
    if (named) return setting + ", not on standard input/output";
    PortEndpoint ep;
    ep.kind = PortKind::kStdio;
    PortSettingSetDropFileLink(kFirstPort, ep);
    return "the board handed the caller over on standard input/output (a terminal, a pipe "
           "or a socket)";
  }
  const std::string in = CanCarryCaller(0) ? "a link" : KindOf(0);
  const std::string out = CanCarryCaller(1) ? "a link" : KindOf(1);
  const std::string given = in == out && isatty(0)
                                ? "standard input and output are " + in
                                : "standard input is " + in + ", standard output " + out;
  if (IsInherited(handle) && IsCallerSocket(handle)) {
    local = false;
    if (named) return setting + ", not on the handle's socket, " + fd;
    PortSettingSetDropFileLink(kFirstPort, HandedDownSocket(handle));
    return given + ": the caller's socket, " + fd;
  }
  local = true;
  return given + " and " + fd +
         (IsInherited(handle) ? " is not a connected socket" : " is not open") +
         ": nobody handed over, a local run";
}

}  // namespace

Text HostDropFileLink(uint8_t commType, int32_t handle, const Text& handleLine, bool& local) {
  const std::string head = "DOOR32.SYS: comm type " + std::to_string(commType) + ", handle " +
                           Shown(handle, handleLine) + ": ";
  const std::string fd =
      handle >= 0 ? "descriptor " + std::to_string(handle) : std::string("the handle");
  if (commType == 0) return Text(head + CommTypeZero(handle, fd, local));
  if (PortSettingNames(kFirstPort))
    return Text(head + PortsNamed() + " names the endpoint of COM1, the handle is not used");

  PortEndpoint ep;
  std::string why;
  const bool inherited = IsInherited(handle);
  if (commType == 2 && inherited && IsCallerSocket(handle)) {
    ep = HandedDownSocket(handle);
    why = "the caller's socket, " + fd;
  } else if (commType == 1 && inherited && isatty(handle)) {
    ep.kind = PortKind::kSerial;
    ep.fd = handle;
    why = "the serial line on " + fd;
  } else {
    ep.kind = PortKind::kStdio;
    if (commType != 1 && commType != 2)
      why = "an unknown comm type";
    else if (!inherited)
      why = fd + " is not open in the door";
    else
      why = fd + (commType == 2 ? " is not a connected socket" : " is not a terminal");
    why += ", so the caller is on standard input/output";
  }
  PortSettingSetDropFileLink(kFirstPort, ep);
  return Text(head + why);
}

bool HostPortZeroHasEndpoint() {
  if (!PortSettingNames(kPortZero)) return false;
  const PortEndpoint& ep = PortEndpointFor(kPortZero);
  // "COM0=none" keeps a local run local; an entry that cannot be read does not, so the
  // sysop hears about it instead of the caller getting the sysop's console.
  return ep.kind != PortKind::kNone || !ep.problem.empty();
}
