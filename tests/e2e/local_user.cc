#include "tests/e2e/local_user.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

std::string Tool(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/"}) {
    std::string path = std::string(dir) + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Runs `argv` with no output; its exit code, or -1.
int Run(std::vector<std::string> argv) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> p = Pointers(argv);
    execv(p[0], p.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

LocalUser::LocalUser() {
  if (!RunningAsRoot()) {
    unavailable_ = "needs root to make a user of its own";
    return;
  }
  const std::string useradd = Tool("useradd");
  if (useradd.empty()) {
    unavailable_ = "no useradd to make a user of its own";
    return;
  }
  // One name per test process: tests run side by side.
  name_ = "dcother" + std::to_string(getpid());
  int code = -1;
  // The user database is locked while another test adds or removes its user.
  for (int attempt = 0; attempt < 20 && code != 0; ++attempt) {
    if (attempt > 0) usleep(200000);
    code = Run({useradd, "--system", "--no-create-home", "--user-group", "--shell",
                "/usr/sbin/nologin", name_});
  }
  struct passwd* pw = code == 0 ? getpwnam(name_.c_str()) : nullptr;
  if (!pw) {
    unavailable_ = "useradd " + name_ + " failed (exit " + std::to_string(code) + ")";
    return;
  }
  made_ = true;
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
}

LocalUser::~LocalUser() {
  if (!made_) return;
  const std::string userdel = Tool("userdel");
  for (int attempt = 0; attempt < 20 && !userdel.empty(); ++attempt) {
    if (attempt > 0) usleep(200000);
    if (Run({userdel, name_}) == 0) break;
  }
}

}  // namespace e2e
