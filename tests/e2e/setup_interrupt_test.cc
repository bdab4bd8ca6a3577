// Ctrl-C at the instant a prompt appears. The setup program is stepped one instruction at
// a time from the write of its first prompt to its wait for the answer, and SIGINT is
// handled at each of those instructions in turn: every run must end at once with 255.
// (One that comes after the program last looked for Ctrl-C but before it went to sleep
// for the answer must still wake it; a busy machine makes that moment a common one.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/e2e/setup_fixture.h"

namespace e2e {
namespace {

// The state letter of /proc/PID/stat: 'S' while asleep in a system call, 't' while
// stopped by the tracer.
char StateOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

// A traced run with standard input an empty pipe that stays open.
struct Traced {
  pid_t pid = -1;
  int in = -1, out = -1;
  ~Traced() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
  }
};

// Starts the program traced and runs it to the end of the system call that wrote the
// first prompt. False when this system does not let a test trace a child.
bool StartAtFirstPrompt(const std::string& dir, Traced& t) {
  int in[2], out[2];
  if (pipe(in) != 0) return false;
  if (pipe(out) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  t.pid = fork();
  if (t.pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    signal(SIGINT, SIG_DFL);
    if (chdir(dir.c_str()) != 0) _exit(120);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(121);
    raise(SIGSTOP);
    // Functions bound at start, so that the first read is not thousands of the dynamic
    // linker's instructions to step through.
    setenv("LD_BIND_NOW", "1", 1);
    execl(DONORSETUP_BIN, DONORSETUP_BIN, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  t.in = in[1];
  t.out = out[0];
  fcntl(t.out, F_SETFL, O_NONBLOCK);
  int status = 0;
  if (waitpid(t.pid, &status, 0) != t.pid || !WIFSTOPPED(status)) return false;
  ptrace(PTRACE_SETOPTIONS, t.pid, nullptr,
         reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
  std::string shown;
  bool entering = true;
  int deliver = 0;
  for (;;) {
    void* sig = reinterpret_cast<void*>(static_cast<long>(deliver));
    if (ptrace(PTRACE_SYSCALL, t.pid, nullptr, sig) != 0) return false;
    deliver = 0;
    if (waitpid(t.pid, &status, 0) != t.pid || !WIFSTOPPED(status)) return false;
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      entering = !entering;
      if (!entering) continue;
      char buf[256];
      for (ssize_t n; (n = read(t.out, buf, sizeof buf)) > 0;)
        shown.append(buf, static_cast<size_t>(n));
      if (shown.find("BBS Name:") != std::string::npos) return true;
    } else if (WSTOPSIG(status) != SIGTRAP) {
      deliver = WSTOPSIG(status);
    }
  }
}

// Runs one instruction. False when the program went to sleep in a system call instead
// (it waits for the answer).
bool Step(pid_t pid) {
  if (ptrace(PTRACE_SINGLESTEP, pid, nullptr, nullptr) != 0) return false;
  for (int spin = 1;; ++spin) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP;
    // A step is over in microseconds; only one that is not needs its state read.
    if (r < 0 || (spin % 64 == 0 && StateOf(pid) == 'S')) return false;
    std::this_thread::yield();
  }
}

// Ctrl-C now, wherever the program is; true when it ended with 255 within `timeoutMs`.
bool InterruptEnds(Traced& t, int timeoutMs, std::string& how) {
  kill(t.pid, SIGINT);
  if (StateOf(t.pid) == 't') ptrace(PTRACE_CONT, t.pid, nullptr, nullptr);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    const pid_t r = waitpid(t.pid, &status, WNOHANG);
    if (r == t.pid && WIFEXITED(status)) {
      t.pid = -1;
      how = "exit code " + std::to_string(WEXITSTATUS(status));
      return WEXITSTATUS(status) == 255;
    }
    if (r == t.pid && WIFSIGNALED(status)) {
      t.pid = -1;
      how = "killed by signal " + std::to_string(WTERMSIG(status));
      return false;
    }
    if (r == t.pid && WIFSTOPPED(status)) {
      // The SIGINT about to be handled (or a step's trap): hand it over and let go.
      const int sig = WSTOPSIG(status) == SIGINT ? SIGINT : 0;
      ptrace(PTRACE_DETACH, t.pid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  how = "still waiting for the answer";
  return false;
}

TEST(Setup, CtrlCTheMomentAPromptAppearsEndsTheRun) {
  Scratch dir;
  WriteOldFiles(dir);
  // How many instructions lie between the prompt's write and the sleep.
  int steps = 0;
  {
    Traced t;
    if (!StartAtFirstPrompt(dir.path(), t))
      GTEST_SKIP() << "this system does not let a test trace a child (ptrace)";
    while (Step(t.pid)) ++steps;
    ASSERT_EQ(StateOf(t.pid), 'S') << "the program did not wait for the answer";
  }
  // The moment that matters lies just before the sleep; a build with sanitizers has
  // many instructions before it that make no difference.
  constexpr int kLastSteps = 300;
  int lost = 0;
  for (int at = std::max(0, steps - kLastSteps); at <= steps; ++at) {
    Traced t;
    ASSERT_TRUE(StartAtFirstPrompt(dir.path(), t));
    for (int i = 0; i < at && Step(t.pid); ++i) {
    }
    std::string how;
    if (!InterruptEnds(t, 10000, how)) {
      ADD_FAILURE() << "Ctrl-C " << at << " of " << steps
                    << " instructions after the prompt was shown: " << how;
      if (++lost == 3) break;  // each one lost waits out the bound
    }
  }
  ExpectOldFiles(dir);
  std::printf("Ctrl-C tried at %d moments, the %d instructions from the prompt to the wait\n",
              std::min(steps, kLastSteps) + 1, steps);
}

}  // namespace
}  // namespace e2e
