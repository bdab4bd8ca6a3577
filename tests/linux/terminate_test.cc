// An exception nothing catches ends the door through its terminate handler: told in the
// sysop's log, nothing on standard error (boards forward it to the caller).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "donorcheck/cxx_runtime.h"

namespace {

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

struct Ending {
  int status = 0;
  std::string standardError, log;
};

// Runs `body` in a child with the door's handler in place, its standard error a pipe and
// its log a scratch file.
template <typename Body>
Ending RunChild(Body body) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "door-terminate-XXXXXX").string();
  EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string log = tmpl + "/door.log";
  int err[2];
  EXPECT_EQ(pipe(err), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(err[0]);
    dup2(err[1], 2);
    close(err[1]);
    setenv("DONORCHECK_LOG", log.c_str(), 1);
    SetDoorTerminateHandler();
    // Out of the test body, which would catch it.
    std::thread(body).join();
    _exit(0);
  }
  close(err[1]);
  Ending e;
  e.standardError = ReadAll(err[0]);
  close(err[0]);
  waitpid(pid, &e.status, 0);
  std::ifstream f(log);
  std::stringstream ss;
  ss << f.rdbuf();
  e.log = ss.str();
  std::filesystem::remove_all(tmpl);
  return e;
}

TEST(Terminate, UncaughtExceptionIsLoggedAndNothingGoesToStandardError) {
  struct Case {
    const char* name;
    void (*body)();
    const char* logged;
  } cases[] = {
      {"std::exception", [] { throw std::runtime_error("the link broke"); },
       "the door stops: uncaught exception: the link broke"},
      {"another type", [] { throw 42; },
       "the door stops: uncaught exception of a type not derived from std::exception"},
      {"no exception", [] { std::terminate(); }, "the door stops: std::terminate called"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ending e = RunChild(c.body);
    ASSERT_TRUE(WIFSIGNALED(e.status)) << e.status;
    EXPECT_EQ(WTERMSIG(e.status), SIGABRT);
    EXPECT_EQ(e.standardError, "");
    EXPECT_NE(e.log.find(c.logged), std::string::npos) << e.log;
  }
}

}  // namespace
