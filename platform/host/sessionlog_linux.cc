// The session log on Linux: each line goes to the board's log (standard error, unless
// that is the caller's link or the sysop's terminal) and is appended to the file that
// DONORCHECK_LOG names, in one write, so that the doors of several nodes can share it.
// Also the door's other settings from the environment.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/pc/cp437.h"
#include "platform/pc/host.h"
#include "platform/process/linux.h"
#include "platform/terminal/terminal_linux.h"

namespace {

int gLogFd = -1;
bool gLogOpened = false;  // the file was tried (it is opened once per run)
bool gLogReported = false;

// A failing log is told once; the door goes on.
void ReportLog(const char* path, const char* what, int err) {
  if (gLogReported) return;
  gLogReported = true;
  std::string m = std::string("DONORCHECK_LOG: cannot ") + what + " " + path;
  if (err) m += std::string(": ") + std::strerror(err);
  HostSysopLog(Text(m));
}

std::string Stamp() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local;
  localtime_r(&ts.tv_sec, &local);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S ", &local);
  return buf;
}

void AppendToFile(const std::string& line) {
  const char* path = std::getenv("DONORCHECK_LOG");
  if (!path || !*path) return;
  if (!gLogOpened) {
    gLogOpened = true;
    // Never blocks: a FIFO without a reader or a device that would wait counts as a log
    // that cannot be written.
    gLogFd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    if (gLogFd < 0) {
      ReportLog(path, "open", errno);
      return;
    }
  }
  if (gLogFd < 0) return;
  ssize_t n;
  do {
    n = write(gLogFd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(line.size())) ReportLog(path, "write to", n < 0 ? errno : 0);
}

}  // namespace

void HostSessionLog(const Text& line) {
  // The door has made control characters visible; the PC's upper half becomes its glyph.
  std::string out = Stamp();
  for (int i = 0; i < line.len; ++i) {
    if (line[i] < 0x80) {
      out += static_cast<char>(line[i]);
    } else {
      char utf8[4];
      out.append(utf8, static_cast<size_t>(Cp437Utf8(line[i], utf8)));
    }
  }
  out += '\n';
  if (!TerminalFdIsLinkOrConsole(2)) {
    LinuxBoardLogWrite(out.data(), out.size());
  }
  AppendToFile(out);
}

bool HostStopRequested() { return LinuxStopRequested(); }
bool HostHangUpSignalled() { return LinuxHangupRequested() && !LinuxStopRequested(); }

uint16_t HostIdleMinutes() {
  const char* env = std::getenv("DONORCHECK_IDLE_MINUTES");
  if (!env) return 0;
  std::string v(env);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  size_t at = v.find_first_not_of(" \t");
  v = at == std::string::npos ? std::string() : v.substr(at);
  unsigned long minutes = 0;
  bool ok = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
  if (ok) {
    const size_t digit = v.find_first_not_of('0');
    v.erase(0, digit == std::string::npos ? v.size() - 1 : digit);  // leading zeros
    ok = v.size() <= 5;
  }
  if (ok) minutes = std::strtoul(v.c_str(), nullptr, 10);
  if (!ok || minutes > 65535) {
    std::string shown = std::string(env).substr(0, 40);
    for (char& c : shown)
      if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
    HostSysopLog(Text("DONORCHECK_IDLE_MINUTES: \"" + shown +
                      "\" is not a number of minutes: no inactivity time-out"));
    return 0;
  }
  return static_cast<uint16_t>(minutes);
}
