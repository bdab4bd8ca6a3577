// donorwatch run as a sysop runs it: on a pseudo-terminal of its own, decoded by libvterm,
// against the console directory of the doors the test started.
#pragma once

#include <termios.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {

struct WatchOptions {
  std::vector<std::string> args;  // after the program's name ("1" attaches to node 1)
  int rows = 25, cols = 80;
  bool asNobody = false;  // drop root before exec
  bool decode = true;     // feed the output to the emulator (off: raw bytes only)
  // Extra NAME=VALUE entries; the terminal takes UTF-8 (LANG=C.UTF-8) unless they say.
  std::vector<std::string> env;
  // Signals it inherits as ignored (as from nohup).
  std::vector<int> ignoredSignals;
};

class Watcher {
 public:
  Watcher(const std::string& consoleDir, WatchOptions options = {});
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  void Pump(int ms);
  bool WaitScreen(std::string_view utf8, int timeoutMs = 5000);
  // Keys typed on the watcher's terminal.
  void Send(std::string_view bytes);
  // The terminal stops taking output (the test no longer reads the pseudo-terminal).
  void StopReading() { reading_ = false; }
  ExitStatus WaitExit(int timeoutMs = 5000);
  bool Running();
  void Signal(int sig);
  // The terminal's modes now, or as the program left them once its side has closed.
  bool Modes(struct termios& out);

  Screen& screen() { return screen_; }
  const std::string& bytes() const { return raw_; }
  std::string Describe() const;

 private:
  bool Read(int timeoutMs);
  Screen screen_;
  pid_t pid_ = -1;
  int fd_ = -1;
  bool reading_ = true;
  bool decode_ = true;
  bool reaped_ = false;
  int status_ = 0;
  std::string raw_;
  bool leftModes_ = false;
  struct termios left_ {};
};

// A raw connection to a node's console socket, speaking the link by hand: for watchers
// that misbehave (never read) and for builds that do not match.
int ConnectConsole(const std::string& path);

}  // namespace e2e
