// Opening and closing the serial driver's links on Linux: standard input/output or an
// inherited descriptor (made non-blocking, a terminal put in raw mode), a serial device
// and its line settings, a TCP connection; and all of it put back as it was found.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/link/fossil_slot_linux.h"
#include "platform/process/own_terminal_linux.h"
#include "platform/process/wait_linux.h"

namespace fossil {

void RestoreModes(Slot& s) {
  if (s.termFd >= 0) {
    tcsetattr(s.termFd, TCSANOW, &s.savedTerm);
    s.termFd = -1;
  }
  if (s.outFlags >= 0) fcntl(s.out, F_SETFL, s.outFlags);
  if (s.inFlags >= 0) fcntl(s.in, F_SETFL, s.inFlags);
  s.inFlags = s.outFlags = -1;
}

namespace {

// Makes a descriptor non-blocking, keeping what to put back.
bool NonBlocking(int fd, int& saved) {
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0) return false;
  saved = fl;
  if (!(fl & O_NONBLOCK)) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  return true;
}

// The link's terminal in raw mode: every byte passes, nothing is echoed, no signal keys.
void RawTerminal(Slot& s, int fd) {
  if (!isatty(fd) || tcgetattr(fd, &s.savedTerm) != 0) return;
  termios t = s.savedTerm;
  cfmakeraw(&t);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &t) == 0) s.termFd = fd;
}

// A device that is not a terminal (/dev/null, /dev/zero) delivers no key a caller typed
// and no hang-up (end of data at once, or NULs for ever): the run would wait out the
// caller's time with nobody there.
bool NoCallerOn(int fd, const std::string& name, std::string& why) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || isatty(fd)) return false;
  char path[256];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
  const std::string device = n > 0 ? " (" + std::string(path, static_cast<size_t>(n)) + ")" : "";
  why = kNoCaller + name + " is a device that is not a terminal" + device +
        ", which delivers neither a key nor a hang-up";
  return true;
}

// Standard input/output that nobody named in the port setting is the caller's only when a
// terminal there was made for the door: a board started in a terminal hands its doors
// that terminal, and drawing the caller's screen there, raw, would hold the node while the
// caller waits elsewhere. A sysop who means his own terminal says so (`*=stdio`).
bool NotTheDoorsTerminal(std::string& why) {
  for (int fd : {0, 1}) {
    std::string whose;
    if (!isatty(fd) || TerminalMadeForDoor(fd, whose)) continue;
    why = std::string(kNoCaller) + (fd == 0 ? "standard input" : "standard output") +
          " is a terminal that is not the door's (" + whose +
          "); name the caller's link in the port setting (/P, DONORCHECK_PORTS, ports in "
          "donorcheck.ini)";
    return true;
  }
  return false;
}

bool Readable(int fl) { return (fl & O_ACCMODE) == O_RDONLY || (fl & O_ACCMODE) == O_RDWR; }
bool Writable(int fl) { return (fl & O_ACCMODE) == O_WRONLY || (fl & O_ACCMODE) == O_RDWR; }

// Why a connect was given up for the board's request: the log says which came.
const char* StopCameFirst() {
  return LinuxStopRequested() ? " (a stop request came first)" : " (a hang-up came first)";
}

// Only numeric addresses: a name lookup can take far longer than the connect's 5-second
// bound (and a statically linked door has no name service to ask), while a board offers
// the door a server on an address it knows.
int ConnectTcp(const PortEndpoint& ep, std::string& why) {
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  const uint16_t port = static_cast<uint16_t>(std::strtoul(ep.service.c_str(), nullptr, 10));
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, ep.path.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    addrLen = sizeof *v4;
  } else if (inet_pton(AF_INET6, ep.path.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    addrLen = sizeof *v6;
  } else {
    why = "\"" + ep.path + "\" is not a numeric address (tcp: takes an IPv4 or IPv6 address)";
    return -1;
  }
  why = "cannot connect to " + ep.path + ":" + ep.service;
  // A stop request or hang-up that came before the connect (while the door started) needs
  // no connection; one that comes while it waits ends the wait at once.
  if (LinuxHangupRequested()) {
    why += StopCameFirst();
    return -1;
  }
  // Made before the connect starts, so that a signal from then on wakes the sleep.
  LinuxWakeFd();
  int s = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int r = connect(s, reinterpret_cast<sockaddr*>(&addr), addrLen);
  if (r < 0 && errno == EINPROGRESS) {
    while (true) {
      if (LinuxHangupRequested()) {
        why += StopCameFirst();
        r = -1;
        break;
      }
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      const long left = kConnectTimeoutMs - spent;
      if (left <= 0) {
        why += " (no answer in time)";
        r = -1;
        break;
      }
      pollfd p[2] = {{s, POLLOUT, 0}};
      const int pr = LinuxPollWoken(p, 1, left);
      if (pr < 0 && errno != EINTR) {
        r = -1;
        break;
      }
      if (pr <= 0 || p[0].revents == 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      r = (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ? 0 : -1;
      break;
    }
  }
  if (r != 0) {
    close(s);
    return -1;
  }
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // the driver batches itself
  return s;
}

speed_t RateCodeSpeed(uint8_t code) {
  static const speed_t kSpeeds[8] = {B19200, B38400, B300, B600, B1200, B2400, B4800, B9600};
  return kSpeeds[code & 7];
}

}  // namespace

// Function 00h on a serial device: eight data bits, no parity, one stop bit, at the
// byte's rate; a byte with other line settings, and on a locked port the two bytes that
// stand for 57600 and above, keep the line's current rate.
void SetLine(Slot& s, uint8_t byte) {
  if (s.ep.kind != PortKind::kSerial || s.dead) return;
  termios t;
  if (tcgetattr(s.in, &t) != 0) return;
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  bool named = (byte & 0x1F) == 0x03;
  bool keep = !named || (s.ep.locked && (byte == 0x43 || byte == 0x83));
  if (!keep) {
    cfsetispeed(&t, RateCodeSpeed(static_cast<uint8_t>(byte >> 5)));
    cfsetospeed(&t, RateCodeSpeed(static_cast<uint8_t>(byte >> 5)));
  }
  tcsetattr(s.in, TCSANOW, &t);
}

namespace {

// A device named by the setting, or a line the board hands down open (ep.fd): the
// inherited one is used as it is and left open at the end.
bool OpenSerial(Slot& s, std::string& why) {
  const bool inherited = s.ep.fd >= 0;
  int fd =
      inherited ? s.ep.fd : open(s.ep.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = "cannot open " + s.ep.path + ": " + std::strerror(errno);
    return false;
  }
  termios t;
  if (!isatty(fd) || tcgetattr(fd, &t) != 0) {
    why = inherited ? "descriptor " + std::to_string(fd) + " is not a serial device"
                    : s.ep.path + " is not a serial device";
    if (!inherited) close(fd);
    return false;
  }
  s.in = s.out = fd;
  s.ownFds = !inherited;
  if (inherited) NonBlocking(fd, s.inFlags);
  s.savedTerm = t;
  s.termFd = fd;
  speed_t is = cfgetispeed(&t), os = cfgetospeed(&t);
  cfmakeraw(&t);
  cfsetispeed(&t, is);
  cfsetospeed(&t, os);
  // The driver watches DCD itself, so the line never hangs up under it.
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &t);
  int bits = 0;
  s.modemLines = !s.ep.noCarrier && ioctl(fd, TIOCMGET, &bits) == 0;
  if (s.modemLines) s.dcd = (bits & TIOCM_CAR) != 0;
  return true;
}

}  // namespace

// A terminal on standard input or output that the board made for the door's session
// carries the caller (even when nobody reads it, as in a board's socket mode), whether or
// not the port setting could be read.
bool StdioIsDoorsTerminal() {
  std::string whose;
  for (int fd : {0, 1})
    if (isatty(fd) && TerminalMadeForDoor(fd, whose)) return true;
  return false;
}

bool OpenPort(Slot& s, std::string& why) {
  switch (s.ep.kind) {
    case PortKind::kNone:
      why = s.ep.problem.empty() ? "no driver for this port" : s.ep.problem;
      return false;
    case PortKind::kStdio:
    case PortKind::kFd: {
      int in = s.ep.kind == PortKind::kStdio ? 0 : s.ep.fd;
      int out = s.ep.kind == PortKind::kStdio ? 1 : s.ep.fd;
      int fi = fcntl(in, F_GETFL), fo = fcntl(out, F_GETFL);
      if (fi < 0 || fo < 0 || !Readable(fi) || !Writable(fo)) {
        why =
            s.ep.kind == PortKind::kStdio
                ? std::string("standard input/output is not open for reading and writing")
                : "descriptor " + std::to_string(s.ep.fd) + " is not open for reading and writing";
        return false;
      }
      const std::string inName =
          s.ep.kind == PortKind::kStdio ? "standard input" : "descriptor " + std::to_string(in);
      if (NoCallerOn(in, inName, why)) return false;
      if (s.ep.kind == PortKind::kStdio && !PortSettingNames(s.port) && NotTheDoorsTerminal(why))
        return false;
      s.in = in;
      s.out = out;
      s.ownFds = false;
      // One file on both sides (a board's socket or terminal as standard input and
      // output): its hang-up shows on the input, so the output is watched only while
      // output waits, and a waiting door's sleep watches one descriptor less.
      struct stat si, so;
      s.outSharesIn = out != in && fstat(in, &si) == 0 && fstat(out, &so) == 0 &&
                      si.st_dev == so.st_dev && si.st_ino == so.st_ino;
      // When the two share one open file, the output's saved flags already hold the
      // change; RestoreModes puts the input's back last, which undoes it.
      NonBlocking(in, s.inFlags);
      if (out != in) NonBlocking(out, s.outFlags);
      RawTerminal(s, in);
      return true;
    }
    case PortKind::kSerial:
      return OpenSerial(s, why);
    case PortKind::kTcp: {
      int fd = ConnectTcp(s.ep, why);
      if (fd < 0) return false;
      s.in = s.out = fd;
      s.ownFds = true;
      return true;
    }
  }
  return false;
}

void ClosePort(Slot& s) {
  if (s.inEvents) WaitRemoveSource(s.in);
  if (s.outWatched && s.out != s.in) WaitRemoveSource(s.out);
  s.inEvents = s.outEvents = 0;
  s.outWatched = false;
  RestoreModes(s);
  if (s.ownFds) close(s.in);
  s.used = false;
}

// From here on the caller's terminal is fed UTF-8. What is in the send buffer before (the
// telnet greeting and answers; the door has sent nothing yet) goes out as it is.
void StartUtf8(Slot& s) {
  s.utf8 = true;
  s.utf8Out = Utf8OutState{};
  ChooseForms(s);
}

}  // namespace fossil
