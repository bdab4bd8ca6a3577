// Reference programs the door's figures are measured against, one binary chosen by
// the name it is started under (argv[1] when run as bench_ref):
//   poll   blocks in poll(2) on standard input until it closes: the floor of waiting
//   busy   polls standard input without sleeping: a door that never yields
//   echo   poll-and-echo: every byte from standard input or the controlling terminal
//          goes straight back to standard output
//   start  reads KELVANE.CFG and DOOR.SYS, sends a banner, waits for a key, reads
//          LEVEL.CFG and ends: the least a door like ours must do
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

int Poll() {
  pollfd p{0, POLLIN, 0};
  for (;;) {
    int n = poll(&p, 1, -1);
    if (n < 0) continue;
    if (p.revents & (POLLHUP | POLLERR)) return 0;
    char buf[256];
    if (read(0, buf, sizeof buf) <= 0) return 0;
  }
}

int Busy() {
  pollfd p{0, POLLIN, 0};
  for (;;) {
    if (poll(&p, 1, 0) > 0) {
      char buf[256];
      if (read(0, buf, sizeof buf) <= 0) return 0;
    }
  }
}

int Echo() {
  int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
  if (tty >= 0) {
    termios t;
    if (tcgetattr(tty, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(tty, TCSANOW, &t);
    }
  }
  pollfd p[2] = {{0, POLLIN, 0}, {tty, POLLIN, 0}};
  char buf[4096];
  for (;;) {
    int n = poll(p, tty >= 0 ? 2 : 1, -1);
    if (n < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = read(p[i].fd, buf, sizeof buf);
      if (r <= 0) {
        if (i == 0) return 0;
        p[1].fd = -1;
        continue;
      }
      if (write(1, buf, static_cast<size_t>(r)) < 0) return 0;
    }
  }
}

std::string Line(std::ifstream& f) {
  std::string s;
  std::getline(f, s);
  if (!s.empty() && s.back() == '\r') s.pop_back();
  return s;
}

int Start() {
  std::ifstream cfg("KELVANE.CFG");
  std::string board = Line(cfg), sysop = Line(cfg), type = Line(cfg), rate = Line(cfg);
  std::ifstream drop(type);
  std::string lines[20];
  for (auto& l : lines) l = Line(drop);
  std::string banner = "\x1b[2J\x1b[HHello " + lines[9] + ", welcome to " + board +
                       "\r\n\r\nPress A Key!";
  if (write(1, banner.data(), banner.size()) < 0) return 1;
  char key;
  if (read(0, &key, 1) <= 0) return 0;
  std::ifstream level("LEVEL.CFG");
  long n = 0;
  level >> n;
  return (sysop.empty() || rate.empty()) && n < 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "poll") return Poll();
  if (mode == "busy") return Busy();
  if (mode == "echo") return Echo();
  if (mode == "start") return Start();
  std::fprintf(stderr, "usage: %s poll|busy|echo|start\n", argv[0]);
  return 2;
}
