// Another user's sockets under a door's names: a process of that user listens on each
// path and reports every connection and every byte sent to it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace e2e {

class Impostor {
 public:
  // Listens as `uid` (nobody unless told).
  Impostor(const std::vector<std::string>& paths, uid_t uid = 65534, gid_t gid = 65534);
  ~Impostor();
  Impostor(const Impostor&) = delete;
  Impostor& operator=(const Impostor&) = delete;

  bool ok() const { return ok_; }
  // Every byte sent to it so far, and how many connections it took.
  std::string Heard();
  int Connections();

 private:
  pid_t pid_ = -1;
  int reported_ = -1, connections_ = -1;
  int connected_ = 0;
  bool ok_ = false;
  std::string heard_;
};

}  // namespace e2e
