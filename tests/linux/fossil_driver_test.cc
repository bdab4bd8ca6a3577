// The serial driver on real endpoints: socket pairs handed down as descriptors, a
// pseudo-terminal standing in for a serial line, loopback TCP, and standard input/output
// in a child process.
#include "platform/link/fossil_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/link/fossil_slot_linux.h"
#include "platform/link/port_setting_linux.h"
#include "platform/pc/host.h"
#include "platform/process/linux.h"
#include "platform/process/wait_linux.h"
#include "tests/cp437_reference.h"

namespace {

constexpr uint16_t kCom1 = 0, kCom2 = 1;

Regs Call(uint8_t fn, uint16_t port, uint8_t al = 0) {
  Regs r;
  r.set_ah(fn);
  r.set_al(al);
  r.dx = port;
  Intr(0x14, r);
  return r;
}

bool Open(uint16_t port) {
  Regs r;
  r.set_ah(0x04);
  r.dx = port;
  Intr(0x14, r);
  return r.ax == 0x1954;
}

void Send(uint16_t port, const std::string& bytes) {
  for (char c : bytes) Call(0x01, port, static_cast<uint8_t>(c));
}

bool Carrier(uint16_t port) { return (Call(0x03, port).al() & 0x80) != 0; }

// Takes what the driver has received, the way the door does (status, then receive),
// until `n` bytes came or a few seconds passed.
std::string Receive(uint16_t port, size_t n) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.size() < n && std::chrono::steady_clock::now() < until) {
    if (Call(0x03, port).ah() & 0x01) {
      got += static_cast<char>(Call(0x02, port).al());
    } else {
      WaitForInput(50);
    }
  }
  return got;
}

// Reads from a peer descriptor until `n` bytes came or a few seconds passed.
std::string PeerRead(int fd, size_t n) {
  std::string got;
  char buf[65536];
  while (got.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    ssize_t k = read(fd, buf, sizeof buf);
    if (k <= 0) break;
    got.append(buf, static_cast<size_t>(k));
  }
  return got;
}

// Sends `bytes` through the driver and flushes it while a second thread takes `n` bytes
// from the peer: output larger than the socket's buffers would otherwise never drain.
std::string SendWhilePeerReads(uint16_t port, const std::string& bytes, int peer, size_t n) {
  std::string got;
  std::thread reader([&] { got = PeerRead(peer, n); });
  Send(port, bytes);
  Call(0x08, port);
  reader.join();
  return got;
}

void PeerWrite(int fd, const std::string& s) {
  ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

std::string AllBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LinuxWatchHangupSignals();  // as the door does at start: SIGPIPE ignored
    FossilDriverReset();
  }
  void TearDown() override {
    FossilDriverReset();
    unsetenv("DONORCHECK_PORTS");
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  // A socket pair: the driver's end is handed down as a descriptor.
  void Pair(int& mine, int& peer) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    mine = sv[0];
    peer = sv[1];
    fds.push_back(mine);
    fds.push_back(peer);
  }
  // A listening TCP socket on the IPv4 loopback and its port.
  void Listen4(int& lst, std::string& port) {
    lst = socket(AF_INET, SOCK_STREAM, 0);
    fds.push_back(lst);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lst, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(lst, 4), 0);
    socklen_t len = sizeof addr;
    getsockname(lst, reinterpret_cast<sockaddr*>(&addr), &len);
    port = std::to_string(ntohs(addr.sin_port));
  }
  void Setting(const std::string& s) { setenv("DONORCHECK_PORTS", s.c_str(), 1); }
  std::vector<int> fds;
};

TEST_F(DriverTest, SettingDecidesWhichPortsAnswer) {
  int a, peer;
  Pair(a, peer);
  // In the PC's bytes, so that no port waits for a terminal's answer.
  const std::string fd = "fd:" + std::to_string(a) + ",cp437";
  // A port is asked for only where the setting maps it: unlisted, it would be standard
  // input/output, the test's own terminal.
  struct Case {
    std::string setting;
    int com1, com2;  // 1 answers, 0 does not, -1 not asked
  };
  const Case cases[] = {
      {"COM2=" + fd, -1, 1},
      {"COM2=" + fd + ";*=none", 0, 1},
      {"com1 = " + fd + " , Telnet ;COM2=none", 1, 0},
      {"COM1=" + fd + ";COM1=none;COM2=" + fd, 0, 1},  // the last entry holds
      {"*=" + fd, 1, 1},
      {"COM1=" + fd + ",fast", 0, -1},  // unknown mark
      {"COM1=" + fd + ",UTF8;COM2=" + fd + ", utf8 = Auto ", 1, 1},
      {"COM1=" + fd + ",utf8=yes", 0, -1},
      {"COM1=" + fd + ",telnet=auto", 0, -1},
      {"COM1=" + fd + ",stall=0", 1, -1},
      {"COM1=" + fd + ", STALL = 86400", 1, -1},
      {"COM1=" + fd + ",stall=86401", 0, -1},
      {"COM1=" + fd + ",stall=", 0, -1},
      {"COM1=" + fd + ",stall=-1", 0, -1},
      {"COM1=" + fd + ",cp437=yes", 0, -1},
      {"*=" + fd + ";COM2=,utf8", 1, 1},  // marks without an endpoint
      {"*=" + fd + ";COM2=,fast", 1, 0},  // unreadable marks: no driver
      {"*=,fast", 0, 0},
      {"COM1=serial", 0, -1},       // no device
      {"COM1=modem:" + fd, 0, -1},  // unknown endpoint
      {"COM1=fd:99999", 0, -1},     // not open
      {"COM1=fd:-1", 0, -1},
      {"COM1=", 0, -1},
      {"COM1=tcp:127.0.0.1", 0, -1},  // no TCP port
      {"COM1=tcp:127.0.0.1:0", 0, -1},
      {"COM1=serial:/nonexistent/ttyS9", 0, -1},
      {"COM2=" + fd + ";PORT1=stdio", 0, 0},  // an unreadable entry: no port at all
      {"COM0=" + fd + ";*=none", 0, 0},       // COM0 is a port of its own
      {"COM65536=" + fd, 0, 0},               // past the last port a drop file can name
      {"COM2=" + fd + ";garbage", 0, 0},
  };
  for (const Case& c : cases) {
    FossilDriverReset();
    Setting(c.setting);
    if (c.com1 >= 0) {
      EXPECT_EQ(Open(kCom1), c.com1 == 1) << c.setting;
    }
    if (c.com2 >= 0) {
      EXPECT_EQ(Open(kCom2), c.com2 == 1) << c.setting;
    }
  }
}

// COM0 answers only through its own entry: `*` never makes a local run remote.
TEST_F(DriverTest, PortZeroHasOnlyItsOwnEntry) {
  int a, peer;
  Pair(a, peer);
  const std::string fd = "fd:" + std::to_string(a) + ",cp437";
  struct Case {
    std::string setting;
    bool endpoint;  // what HostPortZeroHasEndpoint says, and whether COM0 opens
    bool opens;
  } cases[] = {
      {"", false, false},
      {"*=" + fd, false, false},
      {"COM0=" + fd, true, true},
      {"com0 = " + fd + ",telnet;*=none", true, true},
      {"COM0=none", false, false},            // stays local
      {"COM0=" + fd + ",fast", true, false},  // refused: remote, and the driver complains
      {"PORT0=" + fd, true, false},           // the whole setting refused
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    FossilDriverReset();
    if (c.setting.empty()) {
      unsetenv("DONORCHECK_PORTS");
    } else {
      Setting(c.setting);
    }
    EXPECT_EQ(HostPortZeroHasEndpoint(), c.endpoint);
    if (c.endpoint) {
      EXPECT_EQ(Open(kPortZero), c.opens);
    }
  }
}

// Entries without an endpoint add their marks to whatever link the port has (the drop
// file's, another entry's, standard input/output) and do not name the port: `*`'s for a
// port without an entry of its own, then the port's own.
TEST_F(DriverTest, MarksWithoutAnEndpointGoOnThePortsLink) {
  struct Case {
    std::string setting;
    PortKind kind;
    int fd;
    bool telnet;
    PortUtf8 utf8;
    bool names;  // PortSettingNames(COM1)
  } cases[] = {
      {"*=,utf8", PortKind::kFd, 9, false, PortUtf8::kOn, false},
      {" COM1 = , Telnet , CP437 ", PortKind::kFd, 9, true, PortUtf8::kOff, false},
      {"COM1=,utf8;COM1=,cp437", PortKind::kFd, 9, false, PortUtf8::kOff, false},
      {"*=,utf8;COM1=,utf8=auto", PortKind::kFd, 9, false, PortUtf8::kAuto, false},
      {"COM1=fd:5,telnet;*=,utf8", PortKind::kFd, 5, true, PortUtf8::kAsk, true},
      {"COM1=fd:5;COM1=,utf8", PortKind::kFd, 5, false, PortUtf8::kOn, true},
      {"*=stdio,telnet;COM1=,cp437", PortKind::kStdio, -1, true, PortUtf8::kOff, true},
      {"COM2=,utf8", PortKind::kFd, 9, false, PortUtf8::kAsk, false},
      {"COM1=,fast", PortKind::kNone, -1, false, PortUtf8::kAsk, true},
      {"COM1=,utf8;COM1=none", PortKind::kNone, -1, false, PortUtf8::kAsk, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    FossilDriverReset();
    Setting(c.setting);
    PortEndpoint drop;
    drop.kind = PortKind::kFd;
    drop.fd = 9;
    PortSettingSetDropFileLink(kCom1, drop);
    EXPECT_EQ(PortSettingNames(kCom1), c.names);
    const PortEndpoint& ep = PortEndpointFor(kCom1);
    EXPECT_EQ(ep.kind, c.kind);
    if (c.fd >= 0) {
      EXPECT_EQ(ep.fd, c.fd);
    }
    if (c.kind != PortKind::kNone) {
      EXPECT_EQ(ep.telnet, c.telnet);
      EXPECT_EQ(ep.utf8, c.utf8);
    } else {
      EXPECT_EQ(ep.problem.empty(), c.setting.find("fast") == std::string::npos) << ep.problem;
    }
  }
}

// What DOOR32.SYS's comm type and handle become: the handed-down socket with telnet, a
// terminal as a serial line, anything else standard input/output; the setting wins.
TEST_F(DriverTest, DropFileLink) {
  int sock, peer;
  Pair(sock, peer);
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  fds.push_back(master);
  fds.push_back(slave);
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  fds.push_back(listener);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  fds.push_back(pipeFds[0]);
  fds.push_back(pipeFds[1]);
  struct Case {
    std::string setting;
    int type;
    int handle;
    PortKind kind;
    int fd;
    bool telnet;
    const char* why;
  } cases[] = {
      {"", 2, sock, PortKind::kFd, sock, false, "the caller's socket"},
      {"", 1, slave, PortKind::kSerial, slave, false, "the serial line"},
      {"", 2, 999, PortKind::kStdio, -1, false, "is not open in the door"},
      {"", 2, -1, PortKind::kStdio, -1, false, "is not open in the door"},
      {"", 2, slave, PortKind::kStdio, -1, false, "is not a connected socket"},
      {"", 2, listener, PortKind::kStdio, -1, false, "is not a connected socket"},
      {"", 1, sock, PortKind::kStdio, -1, false, "is not a terminal"},
      {"", 1, pipeFds[0], PortKind::kStdio, -1, false, "is not a terminal"},
      {"", 7, sock, PortKind::kStdio, -1, false, "an unknown comm type"},
      {"COM1=none", 2, sock, PortKind::kNone, -1, false, "names the endpoint of COM1"},
      {"*=tcp:127.0.0.1:9", 2, sock, PortKind::kTcp, -1, false, "names the endpoint of COM1"},
      {"COM2=none", 2, sock, PortKind::kFd, sock, false, "the caller's socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting + " " + std::to_string(c.type) + " " + std::to_string(c.handle));
    FossilDriverReset();
    if (c.setting.empty()) {
      unsetenv("DONORCHECK_PORTS");
    } else {
      Setting(c.setting);
    }
    bool local = false;
    const std::string note = HostDropFileLink(static_cast<uint8_t>(c.type), c.handle,
                                              Text(std::to_string(c.handle)), local)
                                 .Str();
    EXPECT_FALSE(local);
    EXPECT_NE(note.find(c.why), std::string::npos) << note;
    const PortEndpoint& ep = PortEndpointFor(kCom1);
    EXPECT_EQ(ep.kind, c.kind);
    if (c.fd >= 0) {
      EXPECT_EQ(ep.fd, c.fd);
    }
    EXPECT_EQ(ep.telnet, c.telnet);
  }
  // Comm type 0: standard input/output that can carry a caller holds it whatever the
  // handle; otherwise an inherited socket at the handle; otherwise the run is local. (A
  // terminal there: CommTypeZeroTakesATerminalOnlyWhenMadeForTheDoor.)
  const int savedIn = dup(0), savedOut = dup(1);
  const int devnull = open("/dev/null", O_RDWR);
  const int logFile = open(".", O_TMPFILE | O_RDWR, 0600);
  ASSERT_GE(logFile, 0);
  const int ownSock = fcntl(sock, F_DUPFD_CLOEXEC, 20);  // a descriptor of the door's own
  struct Zero {
    int in, out, handle;
    bool local;
    PortKind kind;
    int fd;
    const char* why;
  } zeros[] = {
      {pipeFds[0], sock, -1, false, PortKind::kStdio, -1, "on standard input/output"},
      {devnull, logFile, sock, false, PortKind::kFd, sock,
       "standard input is a device that is not a terminal, standard output a regular file: "
       "the caller's socket, descriptor "},
      {devnull, devnull, listener, true, PortKind::kStdio, -1, "is not a connected socket"},
      {devnull, logFile, ownSock, true, PortKind::kStdio, -1, "is not open: nobody handed over"},
      {devnull, logFile, -1, true, PortKind::kStdio, -1, "the handle is not open"},
  };
  for (const Zero& z : zeros) {
    SCOPED_TRACE(z.why);
    FossilDriverReset();
    unsetenv("DONORCHECK_PORTS");
    dup2(z.in, 0);
    dup2(z.out, 1);
    bool local = true;
    const std::string note =
        HostDropFileLink(0, z.handle, Text(std::to_string(z.handle)), local).Str();
    const PortEndpoint ep = PortEndpointFor(kCom1);
    dup2(savedIn, 0);
    dup2(savedOut, 1);
    EXPECT_NE(note.find(z.why), std::string::npos) << note;
    EXPECT_EQ(local, z.local);
    EXPECT_EQ(ep.kind, z.kind);
    if (z.fd >= 0) {
      EXPECT_EQ(ep.fd, z.fd);
    }
    EXPECT_FALSE(ep.telnet);
  }
  // A setting that names COM1's endpoint holds over what the board handed down, and the
  // line names that endpoint, not the link the door leaves alone.
  for (const Zero& z : {zeros[0], zeros[1]}) {
    SCOPED_TRACE(z.why);
    FossilDriverReset();
    Setting("*=fd:" + std::to_string(devnull));
    dup2(z.in, 0);
    dup2(z.out, 1);
    bool local = true;
    const std::string note =
        HostDropFileLink(0, z.handle, Text(std::to_string(z.handle)), local).Str();
    const PortEndpoint ep = PortEndpointFor(kCom1);
    dup2(savedIn, 0);
    dup2(savedOut, 1);
    EXPECT_FALSE(local);
    EXPECT_NE(note.find(": a remote run on the endpoint DONORCHECK_PORTS names for COM1, not on "),
              std::string::npos)
        << note;
    EXPECT_EQ(note.find("handed the caller over"), std::string::npos) << note;
    EXPECT_EQ(note.find("the caller's socket"), std::string::npos) << note;
    EXPECT_EQ(ep.kind, PortKind::kFd);
    EXPECT_EQ(ep.fd, devnull);
  }
  // COM0=none keeps it local, whatever the door was given.
  FossilDriverReset();
  Setting("COM0=none");
  bool local = true;
  EXPECT_NE(HostDropFileLink(0, sock, Text(std::to_string(sock)), local).Str().find("COM0=none"),
            std::string::npos);
  EXPECT_TRUE(local);
  // An entry for COM0 that cannot be read still makes the run remote (the next line of
  // the log says why), but the line names no link on COM0.
  for (const char* refused : {"bogus", "COM0=bogus", "COM0=stdio,telnt"}) {
    SCOPED_TRACE(refused);
    FossilDriverReset();
    Setting(refused);
    const std::string note = HostDropFileLink(0, sock, Text(std::to_string(sock)), local).Str();
    EXPECT_NE(note.find("DONORCHECK_PORTS names nothing the door can use for COM0"),
              std::string::npos)
        << note;
    EXPECT_EQ(note.find("on COM0, as"), std::string::npos) << note;
    EXPECT_TRUE(HostPortZeroHasEndpoint());
  }
  // What the file said, shown without its control characters.
  FossilDriverReset();
  unsetenv("DONORCHECK_PORTS");
  EXPECT_NE(HostDropFileLink(2, -1, Text("\x1b[31mabc"), local).Str().find("handle \"^[[31mabc\""),
            std::string::npos);
  for (int fd : {savedIn, savedOut, devnull, logFile, ownSock}) close(fd);

  // The handed-down socket is the link: no greeting reaches the caller's end, 0xFF goes
  // as it is until the peer shows telnet, and the descriptor stays open after the port is
  // released. Marks without an endpoint leave the drop file's link in place.
  FossilDriverReset();
  Setting("*=,cp437");
  HostDropFileLink(2, sock, Text(std::to_string(sock)), local);
  ASSERT_TRUE(Open(kCom1));
  Send(kCom1, B({'a', 0xFF}));
  Call(0x08, kCom1);
  EXPECT_EQ(PeerRead(peer, 2), B({'a', 0xFF}));
  PeerWrite(peer, B({'k', 0xFF, 255, 251, 31}));
  EXPECT_EQ(Receive(kCom1, 2), B({'k', 0xFF}));
  Call(0x08, kCom1);
  EXPECT_EQ(PeerRead(peer, 3), B({255, 254, 31}));  // a telnet peer now: answered
  Send(kCom1, B({0xFF}));
  Call(0x08, kCom1);
  EXPECT_EQ(PeerRead(peer, 2), B({0xFF, 0xFF}));  // and 0xFF doubled
  Call(0x05, kCom1);
  EXPECT_GE(fcntl(sock, F_GETFD), 0);

  // A terminal handed down is a serial line on that descriptor, left open at the end.
  FossilDriverReset();
  Setting("*=,cp437");
  HostDropFileLink(1, slave, Text(std::to_string(slave)), local);
  ASSERT_TRUE(Open(kCom1));
  Send(kCom1, "hello");
  Call(0x08, kCom1);
  EXPECT_EQ(PeerRead(master, 5), "hello");
  Call(0x05, kCom1);
  EXPECT_GE(fcntl(slave, F_GETFD), 0);
}

// What the door's multitasker detection and DOS version check see on Linux.
TEST(LinuxInterrupts, PlainDosWithoutMultitasker) {
  struct Case {
    uint8_t number;
    uint16_t ax, wantAx;
  };
  const Case cases[] = {
      {0x21, 0x2B00, 0x2BFF},  // DESQview's date check fails: no DESQview
      {0x21, 0x3000, 0x0005},  // DOS 5.0
      {0x2F, 0x1600, 0x1600},  // no enhanced-mode Windows
      {0x2F, 0x1680, 0x1680},  // releases go nowhere
      {0x15, 0x1000, 0x1000},
  };
  for (const Case& c : cases) {
    Regs r;
    r.ax = c.ax;
    Intr(c.number, r);
    EXPECT_EQ(r.ax, c.wantAx) << std::hex << int(c.number) << " " << c.ax;
  }
}

// Comm type 0 with a terminal on standard input/output and the caller's socket at the
// handle: the terminal holds the caller only when the board made it the controlling
// terminal of the door's session (forkpty, setsid and TIOCSCTTY); one the door merely
// inherited, from a board started in a terminal (the door a job in that terminal's
// session) or with no controlling terminal at all, is left alone and the socket taken.
TEST_F(DriverTest, CommTypeZeroTakesATerminalOnlyWhenMadeForTheDoor) {
  int sock, peer;
  Pair(sock, peer);
  struct Case {
    const char* what;
    bool ctty, job;
    PortKind kind;
    const char* why;
  } cases[] = {
      {"made for the door", true, false, PortKind::kStdio, "on standard input/output"},
      {"a board's, the door a job in its session", true, true, PortKind::kFd,
       "standard input and output are a terminal that is not the door's (its session's, in "
       "which the door runs as a job of a board or a shell): the caller's socket, descriptor "},
      {"no controlling terminal", false, false, PortKind::kFd,
       "(not its controlling terminal: the door's session has none): the caller's socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      setsid();
      if (c.ctty) ioctl(slave, TIOCSCTTY, 0);
      // A job: a group of its own in the session, as a shell's job control makes it (the
      // board's), with the door in it as the board's child.
      if (c.job && fork() != 0) {
        int st = 0;
        wait(&st);
        _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 99);
      }
      if (c.job) setpgid(0, 0);
      dup2(slave, 0);
      dup2(slave, 1);
      unsetenv("DONORCHECK_PORTS");
      FossilDriverReset();
      bool local = true;
      const std::string note = HostDropFileLink(0, sock, Text(std::to_string(sock)), local).Str();
      const PortEndpoint& ep = PortEndpointFor(kCom1);
      const std::string report = std::to_string(static_cast<int>(ep.kind)) + " " +
                                 (local ? "local" : "remote") + " " + note;
      if (write(out[1], report.data(), report.size()) < 0) _exit(98);
      _exit(0);
    }
    close(out[1]);
    close(slave);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) report.append(buf, n);
    close(out[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(master);
    EXPECT_EQ(report.rfind(std::to_string(static_cast<int>(c.kind)) + " remote ", 0), 0u) << report;
    EXPECT_NE(report.find(c.why), std::string::npos) << report;
  }
}

TEST_F(DriverTest, UnopenedPortCallsDoNothing) {
  Setting("*=none");
  Send(kCom1, "abc");
  Call(0x08, kCom1);
  Call(0x05, kCom1);
  EXPECT_EQ(Call(0x03, kCom1).ax, 0);
  EXPECT_FALSE(Open(kCom1));
}

TEST_F(DriverTest, SocketCarriesEveryByteValueBothWaysInOrder) {
  int a, peer;
  Pair(a, peer);
  Setting("COM2=fd:" + std::to_string(a) + ",cp437");
  ASSERT_TRUE(Open(kCom2));
  EXPECT_TRUE(Carrier(kCom2));
  std::string all = AllBytes();
  std::string out = all + all + "\r\n\x1b[0m";
  Send(kCom2, out);
  // Nothing has left yet: output waits in the driver until a wait or a flush.
  char probe;
  EXPECT_EQ(recv(peer, &probe, 1, MSG_DONTWAIT), -1);
  Call(0x08, kCom2);
  EXPECT_EQ(PeerRead(peer, out.size()), out);

  std::string in = all + std::string(3, '\0') + all;
  PeerWrite(peer, in);
  EXPECT_EQ(Receive(kCom2, in.size()), in);
  EXPECT_FALSE(Call(0x03, kCom2).ah() & 0x01);
}

// More than the driver's receive buffer holds: it stops reading while full and takes
// the rest once the door has made room.
TEST_F(DriverTest, InputBeyondTheReceiveBufferArrivesWhole) {
  int a, peer;
  Pair(a, peer);
  Setting("COM1=fd:" + std::to_string(a) + ",telnet");
  ASSERT_TRUE(Open(kCom1));
  std::string in, want;
  for (int i = 0; i < 100000; ++i) {
    uint8_t c = static_cast<uint8_t>(i * 31 + i / 256);
    if (c == '\r') c = '\n';  // keep CR NUL out of it
    want += static_cast<char>(c);
    in += static_cast<char>(c);
    if (c == 0xFF) in += static_cast<char>(c);
  }
  std::thread writer([&] { PeerWrite(peer, in); });
  for (int i = 0; i < 20; ++i) WaitForInput(5);  // let it fill up before taking any
  std::string got = Receive(kCom1, want.size());
  writer.join();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

TEST_F(DriverTest, OutputLeavesBeforeEveryWait) {
  int a, peer;
  Pair(a, peer);
  Setting("COM1=fd:" + std::to_string(a) + ",cp437");
  ASSERT_TRUE(Open(kCom1));
  Send(kCom1, "ready?");
  WaitForInput(0);
  EXPECT_EQ(PeerRead(peer, 6), "ready?");
}

// The answer to a key leaves at the first status request that finds nothing received
// (a wait loop's pass finding no key), not at the next time-gated look or wait.
TEST_F(DriverTest, OutputLeavesAtTheFirstStatusRequestThatFindsNothing) {
  int a, peer;
  Pair(a, peer);
  Setting("COM1=fd:" + std::to_string(a) + ",cp437");
  ASSERT_TRUE(Open(kCom1));
  PeerWrite(peer, "k");
  ASSERT_EQ(Receive(kCom1, 1), "k");
  Send(kCom1, "answer");
  EXPECT_FALSE(Call(0x03, kCom1).ah() & 0x01);
  char buf[16];
  ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "answer");
}

TEST_F(DriverTest, LargeOutputArrivesWhole) {
  int a, peer;
  Pair(a, peer);
  Setting("COM1=fd:" + std::to_string(a) + ",cp437");
  ASSERT_TRUE(Open(kCom1));
  std::string big;
  for (int i = 0; i < 3 * 1024 * 1024; ++i) big += static_cast<char>((i * 7 + i / 251) & 0xFF);
  std::string got = SendWhilePeerReads(kCom1, big, peer, big.size());
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
}

TEST_F(DriverTest, TelnetIsDecodedAnsweredAndEscaped) {
  int a, peer;
  Pair(a, peer);
  Setting("COM1=fd:" + std::to_string(a) + ",telnet,cp437");
  ASSERT_TRUE(Open(kCom1));
  Send(kCom1, B({'h', 0xFF, 'i'}));
  Call(0x08, kCom1);
  const std::string greeting =
      B({255, 251, 1, 255, 251, 3, 255, 251, 0, 255, 253, 0, 255, 253, 24});
  EXPECT_EQ(PeerRead(peer, greeting.size() + 4), greeting + B({'h', 0xFF, 0xFF, 'i'}));

  // The client's acknowledgements, a window-size offer and its sub-negotiation, split
  // in the middle of a command, around keys.
  PeerWrite(peer, B({255, 253, 1, 255, 253, 3, 'a', '\r', 0, 255, 251}));
  usleep(20000);
  WaitForInput(0);
  PeerWrite(peer, B({31, 255, 250, 31, 0, 80, 0, 24, 255, 240, 'b', 255, 255, '\r', '\n', 'c'}));
  EXPECT_EQ(Receive(kCom1, 6), B({'a', '\r', 'b', 0xFF, '\r', 'c'}));
  Call(0x08, kCom1);
  EXPECT_EQ(PeerRead(peer, 3), B({255, 254, 31}));  // window size refused, once
}

// A socket's marks: `telnet` greets and decodes from the start, `raw` passes every
// byte, and no mark decodes only once the peer has sent a whole command.
TEST_F(DriverTest, MarksChooseHowASocketSpeaks) {
  struct Case {
    const char* marks;
    std::string greeting, in, keys, answer, out;
  } cases[] = {
      {"", "", B({'a', 255, 'b'}), B({'a', 255, 'b'}), "", B({255})},
      {"", "", B({'a', 255, 251, 31, 255, 255}), B({'a', 255}), B({255, 254, 31}), B({255, 255})},
      {",raw", "", B({'a', 255, 251, 31, 255, 255}), B({'a', 255, 251, 31, 255, 255}), "",
       B({255})},
      {",telnet", B({255, 251, 1, 255, 251, 3, 255, 251, 0, 255, 253, 0, 255, 253, 24}),
       B({'a', 255, 255}), B({'a', 255}), "", B({255, 255})},
      {",raw,telnet", B({255, 251, 1, 255, 251, 3, 255, 251, 0, 255, 253, 0, 255, 253, 24}),
       B({'a', 255, 255}), B({'a', 255}), "", B({255, 255})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("marks \"") + c.marks + "\", input of " + std::to_string(c.in.size()));
    FossilDriverReset();
    int a, peer;
    Pair(a, peer);
    Setting("COM1=fd:" + std::to_string(a) + ",cp437" + c.marks);
    ASSERT_TRUE(Open(kCom1));
    Call(0x08, kCom1);
    if (!c.greeting.empty()) {
      EXPECT_EQ(PeerRead(peer, c.greeting.size()), c.greeting);
    }
    PeerWrite(peer, c.in);
    EXPECT_EQ(Receive(kCom1, c.keys.size()), c.keys);
    Send(kCom1, B({255}));
    Call(0x08, kCom1);
    EXPECT_EQ(PeerRead(peer, c.answer.size() + c.out.size()), c.answer + c.out);
    char extra;
    EXPECT_EQ(recv(peer, &extra, 1, MSG_DONTWAIT), -1);
  }
}

// Enter as CR LF or CR NUL is one key: on a plain link when the LF or NUL comes with
// the CR or right after it, on telnet always; a lone LF, or one long after, is a key.
TEST_F(DriverTest, EnterSentAsCrLfIsOneKey) {
  for (bool telnet : {false, true}) {
    SCOPED_TRACE(telnet ? "telnet" : "plain");
    FossilDriverReset();
    int a, peer;
    Pair(a, peer);
    Setting("COM1=fd:" + std::to_string(a) + (telnet ? ",telnet" : ",raw"));
    ASSERT_TRUE(Open(kCom1));
    PeerWrite(peer, "a\r\nb\n");
    EXPECT_EQ(Receive(kCom1, 4), "a\rb\n");
    // The CR is a key at once; the LF that follows in the next read belongs to it.
    PeerWrite(peer, "\r");
    EXPECT_EQ(Receive(kCom1, 1), "\r");
    PeerWrite(peer, "\nc");
    EXPECT_EQ(Receive(kCom1, 1), "c");
    // Long after: a key of its own on a plain link, still the line end on telnet.
    PeerWrite(peer, "\r");
    EXPECT_EQ(Receive(kCom1, 1), "\r");
    usleep(200000);
    PeerWrite(peer, "\nd");
    EXPECT_EQ(Receive(kCom1, telnet ? 1 : 2), telnet ? "d" : "\nd");
    // CR NUL (telnet's Enter, passed on by a board's relay without telnet) is one key on
    // both; a lone NUL is a byte of its own.
    PeerWrite(peer, std::string("\r\0e\0", 4));
    EXPECT_EQ(Receive(kCom1, 3), std::string("\re\0", 3));
    EXPECT_FALSE(Call(0x03, kCom1).ah() & 0x01);
  }
}

std::string U(uint32_t cp) { return testref::Utf8Of(cp); }

TEST_F(DriverTest, Utf8LinkTranslatesBothWays) {
  int a, peer;
  Pair(a, peer);
  Setting("COM1=fd:" + std::to_string(a) + ",utf8");
  ASSERT_TRUE(Open(kCom1));
  Send(kCom1, "\xC9\xCD\xBB\x1b[1;33m\x01 \x7F\r\n");
  Call(0x08, kCom1);
  const std::string out =
      U(0x2554) + U(0x2550) + U(0x2557) + "\x1b[1;33m" + U(0x263A) + " " + U(0x2302) + "\r\n";
  EXPECT_EQ(PeerRead(peer, out.size()), out);
  // A sequence split between two pushes still passes whole.
  Send(kCom1, "\x1b[");
  WaitForInput(0);
  Send(kCom1, "\xB0m\xB0");
  Call(0x08, kCom1);
  EXPECT_EQ(PeerRead(peer, 7), "\x1b[\xB0m" + U(0x2591));

  // Characters split across reads; one without a PC byte and a broken one are dropped,
  // and never take the keys after them.
  const std::string in = U(0xE9) + U(0x2554) + "\xF0\x9F\x98\x80" + "\xE2\x95" + "x\x7F\r\n";
  for (size_t i = 0; i < in.size(); ++i) {
    PeerWrite(peer, in.substr(i, 1));
    WaitForInput(0);
  }
  EXPECT_EQ(Receive(kCom1, 5), B({0x82, 0xC9, 'x', 0x7F, '\r'}));
  EXPECT_FALSE(Call(0x03, kCom1).ah() & 0x01);
}

TEST_F(DriverTest, Utf8OnTelnetTakesTheCommandsOutFirst) {
  int a, peer;
  Pair(a, peer);
  Setting("COM1=fd:" + std::to_string(a) + ",telnet,utf8");
  ASSERT_TRUE(Open(kCom1));
  Send(kCom1, B({'h', 0xFF, 0xDB}));
  Call(0x08, kCom1);
  // The greeting as it is, then text in which 0xFF is a glyph like any other.
  const std::string greeting =
      B({255, 251, 1, 255, 251, 3, 255, 251, 0, 255, 253, 0, 255, 253, 24});
  const std::string text = "h" + U(0xA0) + U(0x2588);
  EXPECT_EQ(PeerRead(peer, greeting.size() + text.size()), greeting + text);
  // A command in the middle of a character; the client's window-size offer refused.
  PeerWrite(peer, B({0xC3, 255, 241, 0xA9, 0xE2, 255, 251, 31, 0x95, 0x94, '\r', '\n', 'k'}));
  EXPECT_EQ(Receive(kCom1, 4), B({0x82, 0xC9, '\r', 'k'}));
  Call(0x08, kCom1);
  EXPECT_EQ(PeerRead(peer, 3), B({255, 254, 31}));
}

TEST_F(DriverTest, LargeUtf8OutputArrivesWhole) {
  int a, peer;
  Pair(a, peer);
  Setting("COM1=fd:" + std::to_string(a) + ",utf8");
  ASSERT_TRUE(Open(kCom1));
  std::string big, want;
  for (int i = 0; i < 1024 * 1024; ++i) {
    uint8_t c = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
    if (c == 27) c = 'e';  // text only: every byte has its own form
    big += static_cast<char>(c);
    const bool control = c == 7 || c == 8 || c == 9 || c == 10 || c == 12 || c == 13;
    want += control ? std::string(1, static_cast<char>(c)) : U(testref::kCp437[c]);
  }
  std::string got = SendWhilePeerReads(kCom1, big, peer, want.size());
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

// With utf8=auto the door asks a telnet client for its terminal type at the opening, and
// translates only when a name says UTF-8 plainly. The client's answers are there before
// the door asks (as a quick client's would be).
TEST_F(DriverTest, Utf8AutoFollowsTheTerminalTypeName) {
  constexpr int IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252;
  auto name = [](const std::string& n) { return B({IAC, SB, 24, 0}) + n + B({IAC, SE}); };
  struct Case {
    const char* what;
    std::string answers;
    bool utf8;
  };
  // Where no name says UTF-8 the terminal's answer to the probe decides.
  const Case cases[] = {
      {"a name that says UTF-8", B({IAC, WILL, 24}) + name("xterm-utf8"), true},
      {"a plain name, repeated, column 3",
       B({IAC, WILL, 24}) + name("XTERM") + name("XTERM") + "\x1b[1;3R", false},
      {"a plain name, column 2", B({IAC, WILL, 24}) + name("XTERM") + "\x1b[1;2R", true},
      {"refused, column 3", B({IAC, WONT, 24}) + "\x1b[1;3R", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FossilDriverReset();
    int a, peer;
    Pair(a, peer);
    Setting("COM1=fd:" + std::to_string(a) + ",telnet,utf8=auto");
    PeerWrite(peer, c.answers + "k");
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(Open(kCom1));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500))
        << "the answer ends the wait";
    EXPECT_EQ(Receive(kCom1, 1), "k");  // a key that came meanwhile is kept
    Send(kCom1, "\xDB");
    Call(0x08, kCom1);
    std::string got;
    char buf[4096];
    for (pollfd p{peer, POLLIN, 0}; poll(&p, 1, 300) > 0;) {  // until nothing more comes
      ssize_t k = read(peer, buf, sizeof buf);
      if (k <= 0) break;
      got.append(buf, static_cast<size_t>(k));
    }
    EXPECT_EQ(got.ends_with(U(0x2588)), c.utf8) << got;
    EXPECT_EQ(got.ends_with("\xDB"), !c.utf8) << got;
  }

  // A client that says nothing is waited for a second at most; one that hangs up ends
  // the wait at once.
  for (bool hangUp : {false, true}) {
    SCOPED_TRACE(hangUp ? "hangs up" : "silent");
    FossilDriverReset();
    int a, peer;
    Pair(a, peer);
    Setting("COM1=fd:" + std::to_string(a) + ",telnet,utf8=auto");
    std::thread gone([&] {
      if (!hangUp) return;
      usleep(100000);
      shutdown(peer, SHUT_WR);
    });
    auto t0 = std::chrono::steady_clock::now();
    const bool opened = Open(kCom1);
    auto took = std::chrono::steady_clock::now() - t0;
    gone.join();  // before any check that may leave the test: a joinable thread aborts it
    ASSERT_TRUE(opened);
    EXPECT_LT(took, std::chrono::milliseconds(hangUp ? 600 : 1500));
    EXPECT_EQ(Carrier(kCom1), !hangUp);
  }
}

// Unmarked, the link asks the terminal at its opening: the probe, then at once the
// wipe; the column answered chooses the translation, and the keys around the answer are
// kept in order (those typed on a UTF-8 terminal read as UTF-8).
TEST_F(DriverTest, TheTerminalsAnswerChoosesTheTranslation) {
  const std::string probe = "\r\xC3\xA2\x1b[6n", wipe = "\r\x1b[K";
  struct Case {
    const char* what;
    std::string answers;
    std::string keys;
    bool utf8;
  } cases[] = {
      {"column 2", "ab\x1b[1;2Rc\xC3\xA9", "abc\x82", true},
      {"column 3", "ab\x1b[24;3Rc", "abc", false},
      {"another column", "\x1b[1;1Rk", "k", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FossilDriverReset();
    int a, peer;
    Pair(a, peer);
    Setting("COM1=fd:" + std::to_string(a));
    PeerWrite(peer, c.answers);
    ASSERT_TRUE(Open(kCom1));
    EXPECT_EQ(Receive(kCom1, c.keys.size()), c.keys);
    Send(kCom1, "\xDB");
    Call(0x08, kCom1);
    EXPECT_EQ(PeerRead(peer, probe.size() + wipe.size() + (c.utf8 ? 3 : 1)),
              probe + wipe + (c.utf8 ? U(0x2588) : "\xDB"));
    EXPECT_EQ(HostCallerCharset().Str(), std::string(c.utf8 ? "UTF-8" : "PC bytes") +
                                             ": the terminal answered column " +
                                             c.answers.substr(c.answers.find(';') + 1, 1));
  }
}

// A waiting door keeps no page of its receive buffer for the terminal's answer alone;
// keys typed with the answer stay, and keys that come later arrive whole.
TEST_F(DriverTest, TheAnswerLeavesNoReceivePageResident) {
  auto residentPages = [](const uint8_t* p, size_t n) {
    const uintptr_t page = 4096, from = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
    const size_t pages = (reinterpret_cast<uintptr_t>(p) + n - from + page - 1) / page;
    std::vector<unsigned char> in(pages);
    if (mincore(reinterpret_cast<void*>(from), pages * page, in.data()) != 0) return -1;
    int count = 0;
    for (unsigned char c : in) count += c & 1;
    return count;
  };
  struct Case {
    const char* what;
    std::string answers, keys;
    bool resident;
  } cases[] = {
      {"the answer alone", "\x1b[1;3R", "", false},
      {"a key typed before it", "k\x1b[1;3R", "k", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FossilDriverReset();
    int a, peer;
    Pair(a, peer);
    Setting("COM1=fd:" + std::to_string(a));
    PeerWrite(peer, c.answers);
    ASSERT_TRUE(Open(kCom1));
    const fossil::Slot* slot = nullptr;
    for (const fossil::Slot& s : fossil::gSlots)
      if (s.used && s.port == kCom1) slot = &s;
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(residentPages(slot->rx, fossil::kRxCap) > 0, c.resident);
    EXPECT_EQ(Receive(kCom1, c.keys.size()), c.keys);
    PeerWrite(peer, "xyz");
    EXPECT_EQ(Receive(kCom1, 3), "xyz");
  }
}

// A terminal that does not answer keeps the PC's bytes after the bound. Its answer, when
// it comes late and in pieces, is still no key; a lone ESC, which may begin one, is a key
// a moment later.
TEST_F(DriverTest, ALateAnswerIsNoKey) {
  int a, peer;
  Pair(a, peer);
  Setting("COM1=fd:" + std::to_string(a));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(Open(kCom1));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_EQ(HostCallerCharset().Str(), "PC bytes: no answer in 1.0 s");
  PeerWrite(peer, "\x1b");
  EXPECT_EQ(Receive(kCom1, 1), "\x1b");
  PeerWrite(peer, "x\x1b[1;");
  EXPECT_EQ(Receive(kCom1, 1), "x");
  PeerWrite(peer, "2Ry");
  EXPECT_EQ(Receive(kCom1, 1), "y");
  Send(kCom1, "\xDB");
  Call(0x08, kCom1);
  EXPECT_EQ(PeerRead(peer, 12).substr(11), "\xDB");
}

// Long after the probe a terminal that never answered costs its caller nothing: a lone
// ESC is a key at once, not held back for a rest of an answer that does not come. An
// answer that comes whole (a line-mode client sends it with the caller's first line) is
// still no key.
TEST_F(DriverTest, LongAfterTheProbeALoneEscIsAKeyAtOnce) {
  int a, peer;
  Pair(a, peer);
  Setting("COM1=fd:" + std::to_string(a));
  ASSERT_TRUE(Open(kCom1));
  ASSERT_EQ(HostCallerCharset().Str(), "PC bytes: no answer in 1.0 s");
  usleep(4200000);  // past the few seconds a late answer's pieces are waited for
  PeerWrite(peer, "\x1b");
  // Held back, it would be a key only after a third of a second without the rest.
  const auto t0 = std::chrono::steady_clock::now();
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(200)) {
    ready = Call(0x03, kCom1).ah() & 0x01;
    if (!ready) WaitForInput(10);
  }
  EXPECT_TRUE(ready) << "the ESC was held back";
  EXPECT_EQ(Receive(kCom1, 1), "\x1b");
  PeerWrite(peer, "\x1b[1;2Rk");
  EXPECT_EQ(Receive(kCom1, 1), "k");
}

// The marks decide without asking: nothing is sent before the door's own output.
TEST_F(DriverTest, MarksChooseWithoutAsking) {
  for (const char* mark : {",utf8", ",cp437"}) {
    SCOPED_TRACE(mark);
    FossilDriverReset();
    int a, peer;
    Pair(a, peer);
    Setting("COM1=fd:" + std::to_string(a) + mark);
    ASSERT_TRUE(Open(kCom1));
    Send(kCom1, "\xDB");
    Call(0x08, kCom1);
    const bool utf8 = std::string(mark) == ",utf8";
    EXPECT_EQ(PeerRead(peer, utf8 ? 3 : 1), utf8 ? U(0x2588) : "\xDB");
    EXPECT_EQ(HostCallerCharset().Str(),
              utf8 ? "UTF-8: the utf8 mark" : "PC bytes: the cp437 mark");
  }
}

TEST_F(DriverTest, CarrierLossIsSeenAtTheNextLook) {
  int a, peer;
  Pair(a, peer);
  Setting("COM1=fd:" + std::to_string(a));
  ASSERT_TRUE(Open(kCom1));
  PeerWrite(peer, "bye");
  ASSERT_EQ(Receive(kCom1, 1), "b");
  close(peer);
  fds.back() = -1;
  WaitForInput(1000);  // one poll: the end is there at once
  EXPECT_FALSE(Carrier(kCom1));
  EXPECT_EQ(Receive(kCom1, 2), "ye");  // what came before the end is still there
  Send(kCom1, "lost");
  auto t0 = std::chrono::steady_clock::now();
  Call(0x08, kCom1);
  Call(0x05, kCom1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

// The caller stops reading, then goes away in the middle of a send of several
// megabytes: the send, stuck on a full line, ends; nothing crashes.
TEST_F(DriverTest, PeerGoneDuringLargeSendEndsTheSend) {
  int a, peer;
  Pair(a, peer);
  Setting("COM1=fd:" + std::to_string(a));
  ASSERT_TRUE(Open(kCom1));
  std::atomic<bool> closed{false};
  std::thread gone([&] {
    PeerRead(peer, 100000);
    usleep(200000);
    close(peer);
    closed = true;
  });
  const std::string chunk(4096, 'x');
  for (int i = 0; i < 2048 && Carrier(kCom1); ++i) Send(kCom1, chunk);  // up to 8 MB
  gone.join();
  fds.back() = -1;
  EXPECT_TRUE(closed);
  EXPECT_FALSE(Carrier(kCom1));
  Call(0x08, kCom1);
  Call(0x05, kCom1);
}

// Signals in a child: the hang-up flag stays set for the life of the process.
TEST_F(DriverTest, HangupSignalIsALostCarrier) {
  int a, peer;
  Pair(a, peer);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("DONORCHECK_PORTS", ("COM1=fd:" + std::to_string(a) + ",cp437").c_str(), 1);
    FossilDriverReset();
    bool ok = Open(kCom1) && Carrier(kCom1);
    kill(getpid(), SIGHUP);
    ok = ok && !Carrier(kCom1);
    // The link itself still stands: what is sent now is offered to it, never waited for.
    Send(kCom1, "bye");
    Call(0x08, kCom1);
    Call(0x05, kCom1);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(PeerRead(peer, 3), "bye");
}

// The caller stops reading and the board signals: the waiting send ends.
TEST_F(DriverTest, HangupSignalEndsASendStuckOnAFullLine) {
  int a, peer;
  Pair(a, peer);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("DONORCHECK_PORTS", ("COM1=fd:" + std::to_string(a)).c_str(), 1);
    FossilDriverReset();
    if (!Open(kCom1)) _exit(2);
    alarm(1);  // the board gives up on the caller: SIGTERM comes while the send waits
    signal(SIGALRM, [](int) { kill(getpid(), SIGTERM); });
    const std::string chunk(4096, 'x');
    for (int i = 0; i < 4096 && Carrier(kCom1); ++i) Send(kCom1, chunk);  // up to 16 MB
    Call(0x08, kCom1);
    _exit(Carrier(kCom1) ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);  // the peer never reads
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(DriverTest, SendStuckPastTheCallersTimeGivesTheLinkUp) {
  int a, peer;
  Pair(a, peer);
  Setting("COM1=fd:" + std::to_string(a));
  ASSERT_TRUE(Open(kCom1));
  HostSetCallerDeadline(1);
  timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  const std::string chunk(4096, 'x');
  for (int i = 0; i < 4096 && Carrier(kCom1); ++i) Send(kCom1, chunk);  // the peer never reads
  Call(0x08, kCom1);  // the exit handler's flush must not wait either
  clock_gettime(CLOCK_MONOTONIC, &t1);
  EXPECT_FALSE(Carrier(kCom1));
  EXPECT_LT(t1.tv_sec - t0.tv_sec, 5);
}

// A send stuck on a caller who reads nothing: the door's watch runs several times a
// second meanwhile, and once the port's no-progress bound passes the link counts as lost
// and the door is ended through its lost-carrier answer.
struct LinkLostEnd {};
int gWatchRuns = 0;

TEST_F(DriverTest, StuckSendRunsTheWatchThenEndsAtTheNoProgressBound) {
  int a, peer;
  Pair(a, peer);
  Setting("COM1=fd:" + std::to_string(a) + ",stall=1");
  ASSERT_TRUE(Open(kCom1));
  gWatchRuns = 0;
  HostSetDoorWatch([] { throw LinkLostEnd{}; }, [] { ++gWatchRuns; });
  const auto t0 = std::chrono::steady_clock::now();
  bool ended = false;
  const std::string chunk(4096, 'x');
  try {
    for (int i = 0; i < 4096; ++i) Send(kCom1, chunk);  // up to 16 MB; the peer never reads
  } catch (const LinkLostEnd&) {
    ended = true;
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(Carrier(kCom1));
  EXPECT_GE(s, 1.0);
  EXPECT_LT(s, 3.0);
  EXPECT_GE(gWatchRuns, 3) << "the watch ran " << gWatchRuns << " times in " << s << " s";
}

TEST_F(DriverTest, TcpEndpoint) {
  int lst;
  std::string port;
  ASSERT_NO_FATAL_FAILURE(Listen4(lst, port));
  const std::string where = "127.0.0.1:" + port;
  Setting("COM1=tcp:" + where + ",cp437");
  ASSERT_TRUE(Open(kCom1));
  int peer = accept(lst, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  fds.push_back(peer);
  const std::string all = AllBytes();
  Send(kCom1, all);
  Call(0x08, kCom1);
  EXPECT_EQ(PeerRead(peer, all.size()), all);
  PeerWrite(peer, all);
  EXPECT_EQ(Receive(kCom1, all.size()), all);
  Call(0x05, kCom1);
  EXPECT_EQ(PeerRead(peer, 1), "");  // the driver closed its connection

  // Nobody listening any more: the connect is refused and the port has no driver.
  close(lst);
  fds[fds.size() - 2] = -1;
  FossilDriverReset();
  Setting("COM1=tcp:" + where + ",cp437");
  EXPECT_FALSE(Open(kCom1));
}

// The address is taken as written, never looked up (a lookup may outlast the connect's
// bound): a name is no driver at once, an IPv6 address connects.
TEST_F(DriverTest, TcpTakesNumericAddressesOnly) {
  // Names at a port that answers on IPv4 loopback (a driver that looked "localhost" up
  // would connect), so that they are checked where there is no IPv6 loopback too.
  int lst4;
  std::string port4;
  ASSERT_NO_FATAL_FAILURE(Listen4(lst4, port4));
  for (const char* host : {"localhost", "ip6-localhost", "example.invalid"}) {
    SCOPED_TRACE(host);
    FossilDriverReset();
    Setting(std::string("COM1=tcp:") + host + ":" + port4);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(Open(kCom1));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  }
  FossilDriverReset();
  int lst = socket(AF_INET6, SOCK_STREAM, 0);
  fds.push_back(lst);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  if (bind(lst, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_EQ(listen(lst, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(lst, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin6_port));
  Setting("COM1=tcp:[::1]:" + port);
  ASSERT_TRUE(Open(kCom1));
  int peer = accept(lst, nullptr, nullptr);
  EXPECT_GE(peer, 0);
  fds.push_back(peer);
  for (const char* host : {"localhost", "ip6-localhost", "example.invalid"}) {
    SCOPED_TRACE(host);
    FossilDriverReset();
    Setting(std::string("COM1=tcp:") + host + ":" + port);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(Open(kCom1));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  }
}

// A pseudo-terminal stands in for a serial line: the driver configures it as one and
// gives it back as it found it.
TEST_F(DriverTest, SerialDeviceLineSettings) {
  int master, slave;
  char name[128];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  fds.push_back(master);
  fds.push_back(slave);
  termios before;
  tcgetattr(slave, &before);
  cfsetispeed(&before, B115200);
  cfsetospeed(&before, B115200);
  tcsetattr(slave, TCSANOW, &before);
  ASSERT_TRUE(before.c_lflag & ICANON);

  Setting(std::string("COM1=serial:") + name + ",cp437;COM2=serial:" + name + ",locked,cp437");
  ASSERT_TRUE(Open(kCom1));
  termios t;
  tcgetattr(slave, &t);
  EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
  EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));  // nothing chosen yet

  struct Case {
    uint16_t port;
    uint8_t byte;
    speed_t speed;
  };
  const Case cases[] = {
      {kCom1, 0xA3, B2400}, {kCom1, 0x03, B19200}, {kCom1, 0x23, B38400},
      {kCom1, 0x43, B300},  {kCom1, 0x00, B300},   // no eight data bits: rate kept
      {kCom1, 0xE3, B9600}, {kCom2, 0x83, B9600},  // locked: the aliases keep the rate
      {kCom2, 0x43, B9600}, {kCom2, 0xC3, B4800},
  };
  ASSERT_TRUE(Open(kCom2));  // a second port on the same line
  for (const Case& c : cases) {
    Call(0x00, c.port, c.byte);
    tcgetattr(slave, &t);
    EXPECT_EQ(cfgetospeed(&t), c.speed) << "byte " << int(c.byte) << " port " << c.port;
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
  }
  Call(0x05, kCom2);

  const std::string all = AllBytes();
  Send(kCom1, all);
  Call(0x08, kCom1);
  EXPECT_EQ(PeerRead(master, all.size()), all);
  PeerWrite(master, all);
  EXPECT_EQ(Receive(kCom1, all.size()), all);
  EXPECT_TRUE(Carrier(kCom1));  // a line without modem lines has carrier while open

  Call(0x05, kCom1);
  tcgetattr(slave, &t);
  EXPECT_TRUE(t.c_lflag & ICANON);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
}

TEST_F(DriverTest, SerialLineHangingUpIsALostCarrier) {
  int master, slave;
  char name[128];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  fds.push_back(slave);
  Setting(std::string("COM1=serial:") + name + ",nocarrier");
  ASSERT_TRUE(Open(kCom1));
  close(master);
  // Status requests alone, as a busy key poll makes them, come to look at the line.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (Carrier(kCom1) && std::chrono::steady_clock::now() < until) {
  }
  EXPECT_FALSE(Carrier(kCom1));
}

// Standard input/output in a child, on a socket pair and on a terminal.
pid_t StdioChild(int link, void (*body)()) {
  pid_t pid = fork();
  if (pid == 0) {
    // A terminal becomes the child's controlling terminal, as a board makes a node's.
    setsid();
    if (isatty(link)) ioctl(link, TIOCSCTTY, 0);
    dup2(link, 0);
    dup2(link, 1);
    // No endpoint set: every port is standard input/output (kept in the PC's bytes).
    setenv("DONORCHECK_PORTS", "*=,cp437", 1);
    FossilDriverReset();
    body();
    _exit(0);
  }
  return pid;
}

int ChildExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Echoes what it receives, upper-cased, until it sees a '.'.
void EchoBody() {
  if (!Open(kCom2)) _exit(2);
  while (true) {
    std::string s = Receive(kCom2, 1);
    if (s.empty()) _exit(3);
    char c = s[0];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    Send(kCom2, std::string(1, c));
    if (c == '.') break;
  }
  Call(0x08, kCom2);
  Call(0x05, kCom2);
}

TEST_F(DriverTest, StandardInputOutputByDefault) {
  int a, peer;
  Pair(a, peer);
  pid_t pid = StdioChild(a, EchoBody);
  PeerWrite(peer, std::string("abc\0\xFF.", 6));
  EXPECT_EQ(PeerRead(peer, 6), std::string("ABC\0\xFF.", 6));
  EXPECT_EQ(ChildExit(pid), 0);
}

// Tells the parent the port is open, waits for its go, then ends the process without
// releasing the port: the exit clean-up must give the terminal back.
void RawBody() {
  if (!Open(kCom1)) _exit(2);
  Send(kCom1, "R");
  Call(0x08, kCom1);
  if (Receive(kCom1, 1) != "g") _exit(3);
  HostTerminate(0);
}

// A terminal's output queue holds a few kilobytes: the line is fed while the door is
// still sending, not only when the send buffer is full or at the next wait, and what it
// was fed in pieces arrives whole and in order, translated on a UTF-8 link.
TEST_F(DriverTest, TerminalLineMovesWhileTheDoorSends) {
  struct Case {
    const char* mark;
    bool utf8;
  };
  for (const Case& c : {Case{"", false}, Case{",utf8", true}}) {
    FossilDriverReset();
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    fds.push_back(master);
    fds.push_back(slave);
    Setting("COM1=fd:" + std::to_string(slave) + ",cp437" + c.mark);
    ASSERT_TRUE(Open(kCom1));
    std::string text, want;
    for (int i = 0; i < 12 * 1024; ++i) {
      const char ch = static_cast<char>(i % 64 == 63 ? 0xDB : 'a' + i % 26);
      text += ch;
      want += c.utf8 && ch == '\xDB' ? U(0x2588) : std::string(1, ch);
    }
    Send(kCom1, text);
    // No wait, no status request and no flush yet: the line has some already.
    pollfd p{master, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1) << c.mark;
    std::string got = SendWhilePeerReads(kCom1, "", master, want.size());
    EXPECT_TRUE(got == want) << c.mark << ": " << got.size() << " of " << want.size() << " bytes";
  }
}

TEST_F(DriverTest, TerminalLinkIsRawWhileOpenAndRestoredAtExit) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  fds.push_back(master);
  fds.push_back(slave);
  termios t;
  tcgetattr(slave, &t);
  ASSERT_TRUE(t.c_lflag & ICANON);
  ASSERT_TRUE(t.c_lflag & ECHO);
  pid_t pid = StdioChild(slave, RawBody);
  EXPECT_EQ(PeerRead(master, 1), "R");
  tcgetattr(slave, &t);
  EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
  EXPECT_FALSE(t.c_oflag & OPOST);
  PeerWrite(master, "g");
  EXPECT_EQ(ChildExit(pid), 0);
  tcgetattr(slave, &t);
  EXPECT_TRUE(t.c_lflag & ICANON);
  EXPECT_TRUE(t.c_lflag & ECHO);
}

}  // namespace
