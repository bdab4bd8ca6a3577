// The door's settings from the environment and donorcheck.ini.
#include "platform/process/settings_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/pc/cmdline.h"
#include "platform/pc/ownfile.h"

const char* const kSettingNames[] = {"ports",       "log",     "idle_minutes",
                                     "console_dir", "console", nullptr};

namespace {

constexpr char kFileName[] = "donorcheck.ini";
// Far above any real file; what lies past it is not read, and the sysop is told.
constexpr size_t kFileMax = 64 * 1024;
// How much of a line the door cannot read is quoted: enough to find it, too little to
// copy out a file that was never meant to be read as settings.
constexpr size_t kQuotedMost = 16;

struct Line {
  int node;  // 0: outside any section
  std::string name, value;
  int number;
};

bool gUseFile = false;
bool gUseCommandLine = false;
bool gFileRead = false;
std::vector<Line> gLines;
int gNode = 0;

void (*gReport)(const std::string&) = nullptr;
std::vector<std::string> gWaiting;  // problems found before a reporter was set
std::vector<std::string> gTold;

// The file's lines and their parts lose a CR at the end too.
std::string_view Trim(std::string_view s) { return SettingTrim(s, true); }

bool Known(const std::string& name) {
  for (const char* const* n = kSettingNames; *n; ++n)
    if (name == *n) return true;
  return false;
}

void Tell(const std::string& line) {
  for (const std::string& t : gTold)
    if (t == line) return;
  gTold.push_back(line);
  if (gReport)
    gReport(line);
  else
    gWaiting.push_back(line);
}

std::string FileLine(int number) {
  return std::string(kFileName) + " line " + std::to_string(number);
}

// "[node 3]", any case, blanks allowed inside; a node from 1 to 255 (the door's range).
bool ParseSection(std::string_view s, int& node) {
  s = Trim(s.substr(1, s.size() - 2));
  const std::string lower = SettingLower(s);
  if (lower.compare(0, 4, "node") != 0) return false;
  std::string_view n = Trim(std::string_view(lower).substr(4));
  if (n.empty() || n.size() > 3) return false;
  int v = 0;
  for (char c : n) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 255) return false;
  node = v;
  return true;
}

void ReadFile();

// Problems with the file's lines wait until the whole file is read: telling one writes
// the log, whose own setting may stand on a later line.
bool gReading = false;
std::vector<std::string> gFound;

void TellFound(const std::string& line) {
  if (gReading)
    gFound.push_back(line);
  else
    Tell(line);
}

void ReadFileWhole() {
  gReading = true;
  ReadFile();
  gReading = false;
  std::vector<std::string> found;
  found.swap(gFound);
  for (const std::string& f : found) Tell(f);
}

void ReadFile() {
  gFileRead = true;
  gLines.clear();
  std::string why;
  int fd = OwnFileOpen(kFileName, O_RDONLY, why);
  if (fd >= 0 && !(why = OwnFileOthersMayWrite(fd)).empty()) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    if (!why.empty())
      TellFound(std::string(kFileName) + " " + why + ": not read, the door goes on without it");
    return;
  }
  // Read straight into the string: a buffer on the stack would deepen the start-up's
  // stack by a page that a waiting door then keeps.
  std::string data;
  bool cut = false;
  for (;;) {
    constexpr size_t kChunk = 4096;
    const size_t at = data.size();
    data.resize(at + kChunk);
    ssize_t n = read(fd, data.data() + at, kChunk);
    data.resize(n > 0 ? at + static_cast<size_t>(n) : at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      TellFound(std::string(kFileName) + ": cannot be read: " + std::strerror(errno));
      break;
    }
    if (n == 0) break;
    if (data.size() > kFileMax) {
      data.resize(kFileMax);
      cut = true;
      break;
    }
  }
  close(fd);
  if (cut) TellFound(std::string(kFileName) + ": longer than 64 KiB: the rest is not read");

  int node = 0, number = 0;
  // A byte-order mark that an editor put before the first line.
  size_t at = data.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  while (at < data.size()) {
    size_t end = data.find('\n', at);
    if (end == std::string::npos) end = data.size();
    const std::string_view raw(data.data() + at, end - at);
    at = end + 1;
    ++number;
    const std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      int n = 0;
      if (line.back() == ']' && ParseSection(line, n)) {
        node = n;
      } else {
        // The lines under a section the door cannot read are for no node.
        node = -1;
        TellFound(FileLine(number) + ": \"" + SettingShown(std::string(line), kQuotedMost) +
                  "\" is not a section this file has (one is [node N], N from 1 to 255)");
      }
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      TellFound(FileLine(number) + ": \"" + SettingShown(std::string(line), kQuotedMost) +
                "\" is not a setting (NAME = VALUE) nor a comment (# ...)");
      continue;
    }
    const std::string name = SettingLower(Trim(line.substr(0, eq)));
    if (!Known(name)) {
      std::string names;
      for (const char* const* k = kSettingNames; *k; ++k)
        names += std::string(names.empty() ? "" : ", ") + *k;
      TellFound(FileLine(number) + ": \"" +
                SettingShown(std::string(Trim(line.substr(0, eq))), kQuotedMost) +
                "\" is no setting of the door (they are " + names + ")");
      continue;
    }
    if (node < 0) continue;
    // A '#' ends the value: what follows is a comment, never part of a file's name.
    std::string_view value = line.substr(eq + 1);
    value = value.substr(0, value.find('#'));
    gLines.push_back({node, name, std::string(Trim(value)), number});
  }
}

}  // namespace

void SettingsUseFile() { gUseFile = true; }

void SettingsUseCommandLine() { gUseCommandLine = true; }

namespace {

// The last /P switch with a value, as written: the design's switches are upper-cased,
// but a device's path is not.
bool PortsFromCommandLine(SettingValue& s) {
  for (int i = ParamCount(); i >= 1; --i) {
    const Text p = ParamStr(i);
    if (p.len > 2 && p[0] == '/' && (p[1] == 'P' || p[1] == 'p')) {
      s.set = true;
      s.value = std::string(p.View().substr(2));
      s.name = "/P";
      s.source = "command line";
      return true;
    }
  }
  return false;
}

}  // namespace

void SettingsSetNode(int node) { gNode = node; }

SettingValue SettingGet(const char* name) {
  SettingValue s;
  if (gUseCommandLine && std::strcmp(name, "ports") == 0 && PortsFromCommandLine(s)) return s;
  std::string env = "DONORCHECK_";
  for (const char* p = name; *p; ++p)
    env += static_cast<char>(*p >= 'a' && *p <= 'z' ? *p - 32 : *p);
  const char* v = std::getenv(env.c_str());
  if (v && *v) {
    s.set = true;
    s.value = v;
    s.name = env;
    return s;
  }
  if (!gUseFile) return s;
  if (!gFileRead) ReadFileWhole();
  // The last line for the name wins; a line of this node's section wins over all others.
  const Line* found = nullptr;
  for (const Line& l : gLines)
    if (l.name == name && (l.node == 0 || l.node == gNode))
      if (!found || l.node >= found->node) found = &l;
  if (!found) return s;
  s.set = true;
  s.value = found->value;
  s.name = name;
  s.source = FileLine(found->number);
  return s;
}

std::string_view SettingTrim(std::string_view s, bool lineEnds) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || (lineEnds && s.back() == '\r')))
    s.remove_suffix(1);
  return s;
}

std::string SettingLower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return r;
}

std::string SettingShown(const std::string& value, size_t most) {
  std::string r;
  for (size_t i = 0; i < value.size() && i < most; ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    r += c < 32 || c == 127 ? '?' : static_cast<char>(c);
  }
  if (value.size() > most) r += "...";
  return r;
}

void SettingProblem(const SettingValue& s, const std::string& why) {
  std::string line = "setting " + s.name + "=\"" + SettingShown(s.value) + "\"";
  if (!s.source.empty()) line += " (" + s.source + ")";
  Tell(line + ": " + why);
}

void SettingsSetReporter(void (*report)(const std::string& line)) {
  gReport = report;
  std::vector<std::string> waiting;
  waiting.swap(gWaiting);
  if (gReport)
    for (const std::string& w : waiting) gReport(w);
}

void SettingsForget() {
  gFileRead = false;
  gLines.clear();
  gNode = 0;
  gWaiting.clear();
  gTold.clear();
}
