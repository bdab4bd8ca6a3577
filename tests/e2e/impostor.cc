#include "tests/e2e/impostor.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace e2e {

Impostor::Impostor(const std::vector<std::string>& paths, uid_t uid, gid_t gid) {
  int p[2], conn[2], ready[2];
  if (pipe(p) != 0 || pipe(conn) != 0 || pipe(ready) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(p[0]);
    close(conn[0]);
    close(ready[0]);
    if (geteuid() != uid && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
      _exit(1);
    std::vector<pollfd> fds;
    for (const std::string& path : paths) {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) _exit(2);
      chmod(path.c_str(), 0666);
      fds.push_back({fd, POLLIN, 0});
    }
    if (write(ready[1], "r", 1) != 1) _exit(3);
    const size_t listeners = fds.size();
    for (;;) {
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        if (i < listeners) {
          int c = accept(fds[i].fd, nullptr, nullptr);
          if (c < 0) continue;
          fds.push_back({c, POLLIN, 0});
          if (write(conn[1], "c", 1) < 0) _exit(4);
        } else {
          char buf[256];
          ssize_t n = read(fds[i].fd, buf, sizeof buf);
          if (n > 0 && write(p[1], buf, static_cast<size_t>(n)) < 0) _exit(4);
          if (n <= 0) {  // poll reports a hang-up whatever it is asked: leave the descriptor
            close(fds[i].fd);
            fds[i].fd = -1;
          }
        }
      }
    }
  }
  close(p[1]);
  close(conn[1]);
  close(ready[1]);
  reported_ = p[0];
  connections_ = conn[0];
  fcntl(reported_, F_SETFL, O_NONBLOCK);
  fcntl(connections_, F_SETFL, O_NONBLOCK);
  char c;
  ok_ = read(ready[0], &c, 1) == 1;
  close(ready[0]);
}

Impostor::~Impostor() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (reported_ >= 0) close(reported_);
  if (connections_ >= 0) close(connections_);
}

std::string Impostor::Heard() {
  char buf[256];
  ssize_t n;
  while ((n = read(reported_, buf, sizeof buf)) > 0) heard_.append(buf, static_cast<size_t>(n));
  return heard_;
}

int Impostor::Connections() {
  char buf[64];
  ssize_t n;
  while ((n = read(connections_, buf, sizeof buf)) > 0) connected_ += static_cast<int>(n);
  return connected_;
}

}  // namespace e2e
