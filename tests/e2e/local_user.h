// A local user of its own for one test, for cases that need someone who is neither root
// nor the board's user (nobody): a user who takes a name first, say. Made with useradd
// when the test runs as root and removed with userdel at the end.
#pragma once

#include <sys/types.h>

#include <string>

namespace e2e {

class LocalUser {
 public:
  LocalUser();
  ~LocalUser();
  LocalUser(const LocalUser&) = delete;
  LocalUser& operator=(const LocalUser&) = delete;

  // Why there is no such user ("" when there is): tests skip with it.
  const std::string& unavailable() const { return unavailable_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_, unavailable_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool made_ = false;
};

}  // namespace e2e
