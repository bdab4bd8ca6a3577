/*
 * Runs the watcher program as a child on a pseudo-terminal and plays the person at its keyboard
 * and screen. The constructor starts the child; from then on output moves only when a caller pumps
 * or waits, since there is no background thread. Read is the one path for output: it keeps the raw
 * bytes, feeds the screen model and sends back the replies the screen owes. The terminal's
 * descriptor is closed once the child's side is gone, and the child is reaped once, so later calls
 * must cope with either having happened already.
 */
#include "tests/e2e/watcher.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace e2e {

Watcher::Watcher(const std::string& consoleDir, WatchOptions o)
    : screen_(o.rows, o.cols), decode_(o.decode) {
  struct winsize ws {};
  ws.ws_row = static_cast<unsigned short>(o.rows);
  ws.ws_col = static_cast<unsigned short>(o.cols);
  int slave = -1;
  if (openpty(&fd_, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty failed");
  std::vector<std::string> env;
  // A test's own entry replaces an inherited one of the same name (TMPDIR, say).
  auto given = [&](std::string_view v) {
    // The equals sign stays in the name, so a given "TMPDIR=/x" replaces "TMPDIR=/tmp" but leaves
    // "TMPDIR2=/y" alone.
    const std::string_view name = v.substr(0, v.find('=') + 1);
    for (const auto& e : o.env)
      if (e.starts_with(name)) return true;
    return false;
  };
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("DONORCHECK_") || v.starts_with("TERM=") || v.starts_with("LANG=") ||
        v.starts_with("LC_ALL=") || v.starts_with("LC_CTYPE=") || given(v))
      continue;
    env.emplace_back(v);
  }
  env.emplace_back("TERM=xterm-256color");
  bool localeGiven = false;
  for (const auto& e : o.env)
    localeGiven = localeGiven || e.starts_with("LANG=") || e.starts_with("LC_ALL=") ||
                  e.starts_with("LC_CTYPE=");
  if (!localeGiven) env.emplace_back("LANG=C.UTF-8");
  for (const auto& e : o.env) env.push_back(e);
  env.push_back("DONORCHECK_CONSOLE_DIR=" + consoleDir);
  std::vector<char*> envp = Pointers(env);
  std::vector<std::string> argv{o.asNobody ? ProgramForOtherUser(DONORWATCH_BIN)
                                           : std::string(DONORWATCH_BIN)};
  for (auto& a : o.args) argv.push_back(a);
  std::vector<char*> argp = Pointers(argv);
  pid_ = fork();
  if (pid_ == 0) {
    // Only a session leader without a terminal can take one as its controlling terminal, so this
    // must come before TIOCSCTTY.
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    // Drops the inherited master side too; a copy held by the child would keep the terminal from
    // hanging up when the parent closes its own.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    // Ignored signals stay ignored across execve. This follows the resets above so that a listed
    // SIGINT wins.
    for (int sig : o.ignoredSignals) signal(sig, SIG_IGN);
    struct rlimit noCore {
      0, 0
    };  // a test that kills it wants no core file
    setrlimit(RLIMIT_CORE, &noCore);
    if (o.asNobody && geteuid() == 0) {
      // The user goes last, because dropping groups needs the root rights that setuid gives up.
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(121);
    }
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  // While the parent held this side open, the master would never report EIO after the child's end.
  close(slave);
  // Read drains until EAGAIN, which a blocking descriptor would never give.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

Watcher::~Watcher() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  if (fd_ >= 0) close(fd_);
}

bool Watcher::Read(int timeoutMs) {
  if (fd_ < 0 || !reading_) {
    // Sleeping out the timeout keeps the callers' loops from spinning once the terminal is closed.
    if (timeoutMs > 0) usleep(static_cast<useconds_t>(timeoutMs) * 1000);
    return false;
  }
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  char buf[65536];
  bool got = false;
  for (;;) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n > 0) {
      raw_.append(buf, static_cast<size_t>(n));
      if (decode_) {
        screen_.Feed(std::string_view(buf, static_cast<size_t>(n)));
        std::string r = screen_.TakeReplies();
        if (!r.empty()) Send(r);
      }
      got = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return got;
    // EIO: the program and its terminal are gone.
    leftModes_ = tcgetattr(fd_, &left_) == 0;
    close(fd_);
    fd_ = -1;
    return got;
  }
}

void Watcher::Pump(int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    // The wait is not cut to the time left, so Pump(5) on a quiet terminal takes about 20 ms.
    Read(20);
    Running();
  }
}

bool Watcher::WaitScreen(std::string_view utf8, int timeoutMs) {
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!screen_.Contains(utf8)) {
    if (Clock::now() >= end) return false;
    Read(20);
  }
  return true;
}

void Watcher::Send(std::string_view bytes) {
  if (fd_ >= 0) WriteAll(fd_, bytes);
}

bool Watcher::Running() {
  if (reaped_) return false;
  // Once reaped, the pid may belong to another process, so the flag also guards every later kill.
  if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

void Watcher::Signal(int sig) {
  if (!reaped_ && pid_ > 0) kill(pid_, sig);
}

bool Watcher::Modes(struct termios& out) {
  if (fd_ >= 0) return tcgetattr(fd_, &out) == 0;
  out = left_;
  return leftModes_;
}

// A child that outlasts the timeout is killed and reported with exited false and signal 9.
ExitStatus Watcher::WaitExit(int timeoutMs) {
  ExitStatus st;
  auto start = Clock::now();
  auto end = start + std::chrono::milliseconds(timeoutMs);
  while (Running() && Clock::now() < end) Read(5);
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    reaped_ = true;
  } else {
    st.exited = true;
  }
  // Collects output still queued after the exit, stopping at the first quiet 10 ms; this time
  // counts in st.seconds.
  for (int i = 0; i < 20 && Read(10); ++i) {
  }
  if (WIFEXITED(status_)) st.code = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) st.signal = WTERMSIG(status_);
  st.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return st;
}

std::string Watcher::Describe() const { return "\n--- watcher's screen ---\n" + screen_.Dump(); }

int ConnectConsole(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace e2e
