// The link a DOOR32.SYS names, on Linux: its handle is a descriptor of the door's own
// process when the board hands the caller's socket or line down; boards that run the
// door on a pseudo-terminal or pipes write a number of their own process instead, and
// the caller is then on standard input/output.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/pc/host.h"
#include "platform/link/port_setting_linux.h"

namespace {

// The first port: DOOR32.SYS names no port, and the door puts a remote caller there.
constexpr uint32_t kFirstPort = 0;

bool IsOpen(int32_t handle) { return handle >= 0 && fcntl(handle, F_GETFD) >= 0; }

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

}  // namespace

Text HostDropFileLink(uint8_t commType, int32_t handle) {
  const std::string head = "DOOR32.SYS: comm type " + std::to_string(commType) + ", handle " +
                           std::to_string(handle) + ": ";
  if (commType == 0)
    return Text(head + (HostPortZeroHasEndpoint()
                            ? "a local run, made a remote run on COM0 by DONORCHECK_PORTS"
                            : "a local run"));
  if (PortSettingNames(kFirstPort))
    return Text(head + "DONORCHECK_PORTS names the endpoint of COM1, the handle is not used");

  PortEndpoint ep;
  std::string why;
  const std::string fd = "descriptor " + std::to_string(handle);
  if (commType == 2 && IsOpen(handle) && IsCallerSocket(handle)) {
    ep.kind = PortKind::kFd;
    ep.fd = handle;
    ep.telnet = true;
    why = "the caller's socket, " + fd + ", with telnet";
  } else if (commType == 1 && IsOpen(handle) && isatty(handle)) {
    ep.kind = PortKind::kSerial;
    ep.fd = handle;
    why = "the serial line on " + fd;
  } else {
    ep.kind = PortKind::kStdio;
    if (commType != 1 && commType != 2)
      why = "an unknown comm type";
    else if (!IsOpen(handle))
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
