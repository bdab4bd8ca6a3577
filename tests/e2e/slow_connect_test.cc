// A TCP endpoint that never answers the connect (a relay that has stopped accepting): a
// stop request or hang-up from the board ends the door within a second, whether it comes
// while the connect waits or just before it starts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// A loopback listener whose queue is full: the kernel drops every further SYN, so a
// connect to it waits for the door's bound.
class SilentListener {
 public:
  SilentListener() {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listen_, 0) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    filler_ = Connect();
    pollfd p{filler_, POLLOUT, 0};
    if (filler_ < 0 || poll(&p, 1, 2000) != 1) return;
    // What a connect now meets: nothing within the time the test allows the door.
    const int probe = Connect();
    p = {probe, POLLOUT, 0};
    silent_ = probe >= 0 && poll(&p, 1, 300) == 0;
    if (probe >= 0) close(probe);
  }
  ~SilentListener() {
    if (filler_ >= 0) close(filler_);
    if (listen_ >= 0) close(listen_);
  }
  bool silent() const { return silent_; }
  int port() const { return port_; }

  // Whether a connect to the listener is waiting for its answer (SYN_SENT, state 02).
  bool ConnectWaiting() const {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    char want[16];
    std::snprintf(want, sizeof want, ":%04X 02", port_);
    while (std::getline(tcp, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if ((remote + " " + state).find(want) != std::string::npos) return true;
    }
    return false;
  }

 private:
  int Connect() const {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return s;
  }
  int listen_ = -1, filler_ = -1, port_ = 0;
  bool silent_ = false;
};

// The door's process has started the program (past the harness's fork) and sleeps.
bool DoorAsleep(pid_t pid) {
  char exe[PATH_MAX], door[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = readlink(link.c_str(), exe, sizeof exe - 1);
  if (n <= 0 || !realpath(DONORCHECK_BIN, door)) return false;
  exe[n] = 0;
  if (std::string(exe) != door) return false;
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  const size_t paren = all.rfind(')');
  return paren != std::string::npos && all.size() > paren + 2 && all[paren + 2] == 'S';
}

// When the signal comes: while the connect waits, or before the connect starts (the door
// held a moment by its first log line, which a board's full log pipe makes wait).
enum class When { kDuringConnect, kBeforeConnect };
struct StopCase {
  When when;
  int signal;
  const char* name;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class SlowConnect : public testing::TestWithParam<StopCase> {};

TEST_P(SlowConnect, StopEndsTheDoorWithinASecond) {
  const StopCase& c = GetParam();
  SilentListener relay;
  if (!relay.silent())
    GTEST_SKIP() << "a loopback listener with a full queue answers connects here (the kernel "
                    "takes SYNs past the queue), so no connect can be made to wait";
  Scratch dir;
  WriteBoard(dir, 20, "John Public", 21);
  DoorOptions o;
  o.ports = "*=tcp:127.0.0.1:" + std::to_string(relay.port());
  if (c.when == When::kBeforeConnect) {
    o.boardLogFull = true;
    o.env = {"DONORCHECK_IDLE_MINUTES=bogus"};  // a line for the log before the connect
  }
  Door door(dir, o);
  bool there = false;
  for (int i = 0; i < 1000 && !there && door.Running(); ++i) {
    there = c.when == When::kDuringConnect ? relay.ConnectWaiting()
                                           : DoorAsleep(door.pid()) && !relay.ConnectWaiting();
    if (!there) door.Pump(2);
  }
  ASSERT_TRUE(there) << door.Describe();
  door.Mark();
  door.Signal(c.signal);
  ExitStatus st = door.WaitExit(10000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_EQ(st.signal, 0);
  EXPECT_LT(st.seconds, 1.0) << door.Describe();
  if (!o.boardLogFull) {
    EXPECT_NE(door.log().find(c.signal == SIGTERM ? "(a stop request came first)"
                                                  : "(a hang-up came first)"),
              std::string::npos)
        << door.log();
  }
  std::printf("%s: ended after %.3f s\n", c.name, st.seconds);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, SlowConnect,
    testing::Values(StopCase{When::kDuringConnect, SIGTERM, "DuringConnect_SIGTERM"},
                    StopCase{When::kDuringConnect, SIGHUP, "DuringConnect_SIGHUP"},
                    StopCase{When::kBeforeConnect, SIGTERM, "BeforeConnect_SIGTERM"},
                    StopCase{When::kBeforeConnect, SIGHUP, "BeforeConnect_SIGHUP"}),
    [](const testing::TestParamInfo<StopCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace e2e
