// The sysop's log on Linux (sysoplog_linux.h), the session log and the door's messages
// for the sysop through it, and the settings the door's runtime asks the host for.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/consock/console_socket_linux.h"
#include "platform/pc/console.h"
#include "platform/pc/cp437.h"
#include "platform/pc/host.h"
#include "platform/pc/ownfile.h"
#include "platform/process/linux.h"
#include "platform/process/settings_linux.h"
#include "platform/process/sysoplog_linux.h"
#include "platform/terminal/terminal_linux.h"

namespace {

constexpr char kDefaultLog[] = "donorcheck.log";

int gNode = 0;  // 0: not known yet

// The last line this door wrote was cut short (a full disk), in the file of this path:
// the next line there starts with a line end. Used where the log's end cannot be looked
// at under the doors' lock (below).
std::string gTornPath;
bool gTorn = false;
bool gLockGivenUp = false;       // someone held the log's lock too long: not waited for again
std::vector<std::string> gTold;  // the paths whose failure the console was told of
bool gDirTold = false;           // the door's directory has been looked at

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
  // The C library's own allocation, not a path-sized array: this is built into every log
  // line's write, and the array would deepen each one by a stack page that every waiting
  // door then keeps.
  char* cwd = getcwd(nullptr, 0);
  if (!cwd) return path;
  std::string where = std::string(cwd) + "/" + path;
  std::free(cwd);
  return where;
}

// Each failing path is told once.
bool FirstTime(const std::string& path) {
  for (const std::string& t : gTold)
    if (t == path) return false;
  gTold.push_back(path);
  return true;
}

void Failed(const std::string& path, const std::string& why) {
  if (!FirstTime(path)) return;
  ConsoleNote("The log " + Where(path) + " " + why + ": no log is kept");
}

enum class Appended { kOk, kFailed, kRefused };

// The doors of all nodes append to one log, and a line being written may show half
// (its first page) to a door that looks at the file's end: each door takes this lock for
// the look and its line, so that none sees another's line half-written. A lock held
// longer (by someone who may read the log) is given up: the line goes in without the look.
bool LockForAppend(int fd) {
  if (gLockGivenUp) return false;
  for (int tries = 0; tries < 50; ++tries) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    const timespec ms = {0, 1000000};
    nanosleep(&ms, nullptr);
  }
  gLockGivenUp = true;
  return false;
}

// The file's last byte is not a line end: a line was torn (by this door or another).
bool EndsTorn(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size == 0) return false;
  char c = '\n';
  return pread(fd, &c, 1, st.st_size - 1) == 1 && c != '\n';
}

// One line to the file, opened for it: a log that has been renamed away (rotated) is
// followed at once. One write with O_APPEND keeps it whole among other doors' lines.
Appended AppendToFile(const std::string& path, const std::string& line, std::string& why) {
  bool untrusted = false;
  // Read as well, to look at how it ends; a log the door may only write is written blind.
  int fd = OwnFileOpen(path, O_RDWR | O_APPEND | O_CREAT, why, &untrusted);
  const bool readable = fd >= 0;
  if (fd < 0 && !untrusted && errno == EACCES)
    fd = OwnFileOpen(path, O_WRONLY | O_APPEND | O_CREAT, why, &untrusted);
  if (fd < 0) return untrusted ? Appended::kRefused : Appended::kFailed;
  const bool torn = readable && LockForAppend(fd) ? EndsTorn(fd) : gTorn && gTornPath == path;
  const std::string out = torn ? "\n" + line : line;
  ssize_t n;
  do {
    n = write(fd, out.data(), out.size());
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  close(fd);
  gTornPath = path;
  gTorn = n != static_cast<ssize_t>(out.size());
  if (!gTorn) return Appended::kOk;
  why = std::string("cannot be written (") + (n < 0 ? std::strerror(err) : "cut short") + ")";
  return Appended::kFailed;
}

std::string Who();
std::string Visible(std::string_view line);

void Write(const std::string& line) {
  const SettingValue s = SettingGet("log");
  if (s.set && s.value == "off") return;  // no log at all
  // Said once, ahead of the door's first line, wherever the log goes.
  if (!gDirTold) {
    gDirTold = true;
    const std::string note = OwnDirectoryNote();
    if (!note.empty()) Write(Stamp() + Who() + Visible(note) + '\n');
  }
  if (s.set && s.value == "-") {
    // Asked for; still never the caller's link, nor the sysop's terminal (it is drawn).
    // A line cut short there is followed by a line end first.
    static bool torn = false;
    if (!TerminalFdIsLinkOrConsole(2)) {
      const std::string out = torn ? "\n" + line : line;
      torn = !LinuxBoardLogWrite(out.data(), out.size());
    }
    return;
  }
  // An empty value (or one that was a comment alone) is the default.
  const std::string path = s.set && !s.value.empty() ? s.value : kDefaultLog;
  std::string why;
  const Appended a = AppendToFile(path, line, why);
  if (a == Appended::kOk) return;
  if (a == Appended::kFailed || path == kDefaultLog) {
    Failed(path, why);
    return;
  }
  // A file the door may not trust: the default log, where the sysop is told of it too.
  if (FirstTime(path)) {
    const std::string note = "The log " + Where(path) + " " + why + ": not used, the log goes to " +
                             Where(kDefaultLog) + " instead";
    ConsoleNote(note);
    std::string ignored;
    AppendToFile(kDefaultLog, Stamp() + Who() + Visible(note) + '\n', ignored);
  }
  if (AppendToFile(kDefaultLog, line, why) != Appended::kOk) Failed(kDefaultLog, why);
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

std::string Visible(std::string_view line) {
  std::string out;
  for (char c : line) AppendVisible(out, static_cast<unsigned char>(c));
  return out;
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

void LinuxSessionLogLine(std::string_view cp437) { Write(Stamp() + Visible(Utf8(cp437)) + '\n'); }

void LinuxSysopLogLine(std::string_view line) { Write(Stamp() + Who() + Visible(line) + '\n'); }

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

void HostSysopProblem(std::string_view line) { LinuxSysopProblem(std::string(line)); }
void HostSysopNobodyThere(const Text& message) {
  HostSysopLog(message);
  const SettingValue s = SettingGet("log");
  if (s.set && s.value == "-") return;  // the log line went there already
  // Not where a caller might still be, nor on the sysop's terminal, which shows it.
  if (TerminalFdIsLinkOrConsole(2)) return;
  const std::string out = Stamp() + Who() + Visible(Utf8(message.View())) + '\n';
  LinuxBoardLogWrite(out.data(), out.size());
}

void HostNodeKnown(uint8_t node) {
  SettingsSetNode(node);
  LinuxSysopLogNode(node);
}

bool HostStopRequested() { return LinuxStopRequested(); }
bool HostHangUpSignalled() { return LinuxHangupRequested() && !LinuxStopRequested(); }

int32_t HostIdleMinutes() {
  const SettingValue s = SettingGet("idle_minutes");
  if (!s.set) return -1;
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
    // A slip of the pen must not leave a walked-away caller holding the node.
    SettingProblem(s, "not a number of minutes from 0 to 65535: the default holds");
    return -1;
  }
  return static_cast<int32_t>(minutes);
}
