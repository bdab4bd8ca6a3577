// The sysop's log on Linux (sysoplog_linux.h), the session log and the door's messages
// for the sysop through it, and the settings the door's runtime asks the host for.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/consock/console_socket_linux.h"
#include "platform/pc/console.h"
#include "platform/pc/cp437.h"
#include "platform/pc/host.h"
#include "platform/process/linux.h"
#include "platform/process/settings_linux.h"
#include "platform/process/sysoplog_linux.h"
#include "platform/terminal/terminal_linux.h"

namespace {

constexpr char kDefaultLog[] = "donorcheck.log";

int gNode = 0;  // 0: not known yet

// The file open now, by the path it was opened as.
std::string gPath;
int gFd = -1;
bool gTorn = false;  // the last write to it was cut short
std::string gTold;   // the path whose failure the console was told of (once)

// The notes on the local console, each with the clear count when it was written: one
// that the door's screen has cleared away since is written again when the program ends,
// so that the sysop finds it on the screen the door leaves.
struct Note {
  std::string line;
  uint32_t clears;
};
std::vector<Note> gNotes;
bool gNotesHooked = false;

void WriteNote(const std::string& line) {
  const uint8_t attr = ConsoleAttr();
  ConsoleSetFg(12);
  if (ConsoleWhereX() != 1) ConsoleWriteLnNote(Text());  // on a line of its own
  ConsoleWriteLnNote(Text(line));
  ConsoleSetAttr(attr);
}

void NotesAgain() {
  for (const Note& n : gNotes)
    if (n.clears != ConsoleClears()) WriteNote(n.line);
  gNotes.clear();
}

// A note on the local console alone (the log is what failed, or the caller of this
// writes the log itself).
void ConsoleNote(const std::string& line) {
  if (!gNotesHooked) {
    gNotesHooked = true;
    LinuxAtTerminate(NotesAgain);
  }
  gNotes.push_back({line, ConsoleClears()});
  WriteNote(line);
}

std::string Stamp() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return LinuxLogStamp(ts.tv_sec);
}

// Where the path lies, for the sysop: a relative path is in the door's directory.
std::string Where(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

void Failed(const std::string& path, const char* what, int err) {
  if (gTold == path) return;
  gTold = path;
  std::string m = "The log " + Where(path) + " " + what;
  if (err) m += std::string(" (") + std::strerror(err) + ")";
  ConsoleNote(m + ": no log is kept");
}

// The last byte of a regular file is not a line end: another door's line (or this one's)
// was torn.
bool EndsTorn(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  char c = '\n';
  return pread(fd, &c, 1, st.st_size - 1) == 1 && c != '\n';
}

void AppendToFile(const std::string& path, const std::string& line) {
  if (path != gPath) {
    if (gFd >= 0) close(gFd);
    gFd = -1;
    gPath = path;
    gTorn = false;
    // Never blocks: a FIFO without a reader or a device that would wait counts as a log
    // that cannot be written.
    // Read as well as written, to see whether the file ends in a torn line.
    constexpr int kFlags = O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    gFd = open(path.c_str(), O_RDWR | kFlags, 0644);
    if (gFd < 0 && errno == EACCES) gFd = open(path.c_str(), O_WRONLY | kFlags, 0644);
    if (gFd < 0) {
      Failed(path, "cannot be opened", errno);
      return;
    }
  }
  if (gFd < 0) return;
  const std::string out = gTorn || EndsTorn(gFd) ? "\n" + line : line;
  ssize_t n;
  do {
    n = write(gFd, out.data(), out.size());
  } while (n < 0 && errno == EINTR);
  gTorn = n != static_cast<ssize_t>(out.size());
  if (gTorn) Failed(path, "cannot be written", n < 0 ? errno : 0);
}

void Write(const std::string& line) {
  const SettingValue s = SettingGet("log");
  if (!s.set) {
    AppendToFile(kDefaultLog, line);
  } else if (s.value == "off") {
    // No log at all.
  } else if (s.value == "-") {
    // Asked for; still never the caller's link, nor the sysop's terminal (it is drawn).
    // A line cut short there is followed by a line end first.
    static bool torn = false;
    if (!TerminalFdIsLinkOrConsole(2)) {
      const std::string out = torn ? "\n" + line : line;
      torn = !LinuxBoardLogWrite(out.data(), out.size());
    }
  } else {
    AppendToFile(s.value, line);
  }
}

std::string Who() {
  return gNode > 0 ? "donorcheck node " + std::to_string(gNode) + ": "
                   : "donorcheck (process " + std::to_string(getpid()) + "): ";
}

// Control characters never reach the log: a line end would split the line, an escape
// would act on the terminal of whoever reads it.
void AppendVisible(std::string& out, unsigned char c) {
  if (c < 32 || c == 127) {
    out += '^';
    out += c == 127 ? '?' : static_cast<char>(c + 64);
  } else {
    out += static_cast<char>(c);
  }
}

// The PC's upper half as UTF-8; the lower half as it is.
std::string Utf8(std::string_view cp437) {
  std::string utf8;
  for (char ch : cp437) {
    const uint8_t c = static_cast<uint8_t>(ch);
    if (c < 0x80) {
      utf8 += ch;
    } else {
      char b[4];
      utf8.append(b, static_cast<size_t>(Cp437Utf8(c, b)));
    }
  }
  return utf8;
}

}  // namespace

std::string LinuxLogStamp(time_t when) {
  tm local;
  if (!localtime_r(&when, &local)) return "0000-00-00 00:00:00 ";  // past the years tm holds
  // As strftime's "%Y-%m-%d %H:%M:%S ", without linking its locale's machinery into every
  // door.
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

void LinuxSessionLogLine(std::string_view cp437) {
  std::string out = Stamp();
  for (char c : Utf8(cp437)) AppendVisible(out, static_cast<unsigned char>(c));
  Write(out + '\n');
}

void LinuxSysopLogLine(std::string_view line) {
  std::string out = Stamp() + Who();
  for (char c : line) AppendVisible(out, static_cast<unsigned char>(c));
  Write(out + '\n');
}

void LinuxSysopProblem(const std::string& line) {
  ConsoleNote(line);
  LinuxSysopLogLine(line);
}

void LinuxSysopLogNode(int node) { gNode = node; }

void HostSessionLog(std::string_view line) { LinuxSessionLogLine(line); }

void HostSysopLog(const Text& message) {
  ConsoleSocketNoteMessage(message.Str());
  LinuxSysopLogLine(Utf8(message.View()));
}

void HostSysopNote(std::string_view line) { LinuxSysopLogLine(Utf8(line)); }

void HostNodeKnown(uint8_t node) {
  SettingsSetNode(node);
  LinuxSysopLogNode(node);
}

bool HostStopRequested() { return LinuxStopRequested(); }
bool HostHangUpSignalled() { return LinuxHangupRequested() && !LinuxStopRequested(); }

uint16_t HostIdleMinutes() {
  const SettingValue s = SettingGet("idle_minutes");
  if (!s.set) return 0;
  std::string v = s.value;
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
    SettingProblem(s, "not a number of minutes from 0 to 65535: no inactivity time-out");
    return 0;
  }
  return static_cast<uint16_t>(minutes);
}
