#include "donorwatch/watch.h"

#include <dirent.h>
#include <locale.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <wchar.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "donorwatch/dirs.h"
#include "platform/consock/console_dir_linux.h"
#include "platform/consock/console_link.h"
#include "platform/pc/cp437.h"
#include "platform/pc/keyboard.h"
#include "platform/process/linux.h"
#include "platform/terminal/charset_linux.h"
#include "platform/terminal/render.h"

namespace {

// How long the rest of an escape sequence may take to follow its ESC (as the door's own
// keyboard: a terminal sends a sequence in one write).
constexpr int kEscapeWaitMs = 40;
// A door answers a summary request at its next wait: well within this.
constexpr int kListWaitMs = 1500;

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(fd, s.data(), s.size());
    if (n > 0) {
      s.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      struct pollfd p = {fd, POLLOUT, 0};
      poll(&p, 1, 100);
    } else {
      return;
    }
  }
}

std::string Utf8Name(const std::string& cp437) {
  std::string out;
  for (unsigned char c : cp437) {
    char g[3];
    out.append(g, static_cast<size_t>(Cp437Utf8(c, g)));
  }
  return out;
}

// Columns a UTF-8 text takes on the screen (a glyph the table does not know takes one).
int ScreenWidth(std::string_view utf8) {
  static locale_t utf8Locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  locale_t old = utf8Locale ? uselocale(utf8Locale) : static_cast<locale_t>(nullptr);
  int width = 0;
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    const int len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (int k = 1; k < len && i + static_cast<size_t>(k) < utf8.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + static_cast<size_t>(k)]) & 0x3F);
    const int w = utf8Locale ? wcwidth(static_cast<wchar_t>(cp)) : -1;
    width += w < 0 ? 1 : w;
    i += static_cast<size_t>(len);
  }
  if (utf8Locale) uselocale(old);
  return width;
}

std::string PadTo(std::string s, int columns) {
  const int w = ScreenWidth(s);
  if (w < columns) s.append(static_cast<size_t>(columns - w), ' ');
  return s;
}

struct Entry {
  int node, copy;
  std::string dir, name;
};

// The node sockets in `dirs`, by node and copy (the first directory's first); false with
// errno and the directory in `failed` when one cannot be read.
bool Sockets(const std::vector<std::string>& dirs, std::vector<Entry>& found, std::string& failed) {
  found.clear();
  for (const std::string& dir : dirs) {
    DIR* d = opendir(dir.c_str());
    if (!d) {
      failed = dir;
      return false;
    }
    while (struct dirent* e = readdir(d)) {
      Entry en;
      if (ParseConsoleSocketName(e->d_name, en.node, en.copy)) {
        en.dir = dir;
        en.name = e->d_name;
        found.push_back(en);
      }
    }
    closedir(d);
  }
  std::stable_sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
    return a.node != b.node ? a.node < b.node : a.copy < b.copy;
  });
  return true;
}

// Connects to a node's socket and looks at who is at the other end before a byte is
// sent: a socket another user put there is never spoken to. -1 with errno when nobody
// answers; -1 with `untrusted` set ("not trusted (user NAME)") for a peer not trusted.
int ConnectDoor(const std::string& dir, const std::string& name, int timeoutMs,
                std::string& untrusted) {
  untrusted.clear();
  int fd = ConsoleConnect(dir + "/" + name, timeoutMs);
  if (fd < 0) return -1;
  uid_t uid = static_cast<uid_t>(-1);
  if (!ConsolePeerUser(fd, uid) || !ConsolePeerTrusted(uid, dir)) {
    const std::string who = uid == static_cast<uid_t>(-1) ? "unknown" : UserName(uid);
    untrusted = "not trusted (user " + who + ")";
    close(fd);
    return -1;
  }
  return fd;
}

// Reads from `fd` into `reader` until a frame is there or `deadline` passes; the first
// byte read is the door's version. Returns false on end, error or timeout.
bool NextFrame(int fd, LinkReader& reader, int& version, uint8_t& type, std::string& payload,
               int timeoutMs) {
  for (;;) {
    if (version >= 0 && reader.Next(type, payload)) return true;
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[8192];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    size_t at = 0;
    if (version < 0) {
      version = static_cast<uint8_t>(buf[0]);
      at = 1;
      if (version != kConsoleLinkVersion) return false;
    }
    reader.Feed(buf + at, static_cast<size_t>(n) - at);
  }
}

std::string VersionMismatch(int version) {
  return "the door speaks version " + std::to_string(version) +
         " of the console link and this donorwatch version " + std::to_string(kConsoleLinkVersion) +
         ": use the donorwatch of the door's build";
}

std::string Duration(uint32_t s) {
  char b[32];
  std::snprintf(b, sizeof b, "%u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
  return b;
}

// ---- attaching

struct termios gSaved;
volatile sig_atomic_t gRaw = 0;
volatile sig_atomic_t gWinch = 0;
void OnWinch(int) { gWinch = 1; }

void Restore() {
  if (gRaw) tcsetattr(0, TCSANOW, &gSaved);
  gRaw = 0;
}

// What Leave writes, for a signal's way out: built beforehand, since the handler may
// only write it.
char gLeaveSeq[64];
volatile sig_atomic_t gLeaveLen = 0;

void BuildLeaveSeq(int rows) {
  gLeaveLen = 0;
  int row = rows > kScreenRows ? kScreenRows + 1 : rows;
  int n = std::snprintf(gLeaveSeq, sizeof gLeaveSeq, "\x1b[0m\x1b[?25h\x1b[?7h\x1b[%d;1H\x1b[K\r\n",
                        row > 0 ? row : 1);
  if (n > 0 && n < static_cast<int>(sizeof gLeaveSeq)) gLeaveLen = n;
}

// Signals that end the program where it stands: each gives the terminal back first.
constexpr int kEndingSignals[] = {SIGTERM, SIGHUP,  SIGINT,  SIGQUIT, SIGSEGV,   SIGBUS,
                                  SIGFPE,  SIGILL,  SIGABRT, SIGTRAP, SIGSYS,    SIGUSR1,
                                  SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};

// Only async-signal-safe calls; then the signal does what it did before.
void OnEnding(int sig, siginfo_t* info, void*) {
  if (gRaw) {
    ssize_t ignored = write(1, gLeaveSeq, static_cast<size_t>(gLeaveLen));
    (void)ignored;
    tcsetattr(0, TCSANOW, &gSaved);
    gRaw = 0;
  }
  LinuxPassOnSignal(sig, info);
}

void CatchEndingSignals() {
  LinuxCatchEndingSignals(kEndingSignals, std::size(kEndingSignals), OnEnding);
}

struct Attachment {
  int fd = -1;
  std::string label;  // "node 1"
  int version = -1;
  LinkReader reader;
  bool keyboard = false;
  bool welcomed = false;
  bool drawing = false;  // the terminal is set up: frames are drawn as they come
  uint8_t cells[kScreenColumns * kScreenRows * 2];
  LinkCursor cursor;
  RenderState render;
  std::string out;
  KeyDecoder decoder;
  std::string keys;  // key frames for the door
};

void UpdateSize(Attachment& a) {
  struct winsize ws {};
  if (ioctl(1, TIOCGWINSZ, &ws) == 0)
    RenderSetSize(a.render, ws.ws_col, ws.ws_row);
  else
    RenderSetSize(a.render, 0, 0);
  BuildLeaveSeq(a.render.rows);
}

// This terminal's character set, as a local run's door judges its own (the locale).
void UpdateGlyphs(Attachment& a) {
  RenderSetGlyphs(a.render, TerminalCharsetIsUtf8() ? RenderGlyphs::kUtf8 : RenderGlyphs::kAscii);
}

// A terminal of 25 rows or fewer has no line below the node's screen: a view-only
// watcher's mark sits over the top right corner instead, drawn again after every frame.
void AppendViewOnlyMark(Attachment& a) {
  if (a.keyboard || a.render.rows > kScreenRows || a.render.columns <= 0) return;
  std::string mark = " VIEW ONLY ";
  const int width = std::min(a.render.columns, kScreenColumns);
  if (static_cast<int>(mark.size()) > width) mark.resize(static_cast<size_t>(width));
  a.out += "\x1b[1;" + std::to_string(width - static_cast<int>(mark.size()) + 1) + "H\x1b[0;7m" +
           mark + "\x1b[0m";
  a.render.termX = a.render.termY = -1;
  a.render.termAttr = -1;
  a.out += "\x1b[" + std::to_string(a.cursor.row) + ";" + std::to_string(a.cursor.column) + "H";
}

// Below the node's 25 rows, when the terminal has room: what this watcher is.
void AppendHint(Attachment& a) {
  if (a.render.rows <= kScreenRows) return;
  std::string hint = " donorwatch: " + a.label + (a.keyboard ? ", keyboard" : ", view only") +
                     " - Ctrl-] detaches";
  if (static_cast<int>(hint.size()) > a.render.columns)
    hint.resize(static_cast<size_t>(a.render.columns));
  a.out += "\x1b[" + std::to_string(kScreenRows + 1) + ";1H\x1b[0;7m" + hint + "\x1b[0m\x1b[K";
  a.render.termX = a.render.termY = -1;
  a.render.termAttr = -1;
  a.out += "\x1b[" + std::to_string(a.cursor.row) + ";" + std::to_string(a.cursor.column) + "H";
}

void Draw(Attachment& a) {
  if (gWinch) {
    gWinch = 0;
    UpdateSize(a);
  }
  const bool full = !a.render.valid;
  RenderFrame(a.render, a.cells, a.cursor.column, a.cursor.row, a.cursor.visible, a.out);
  if (full) AppendHint(a);
  if (!a.out.empty()) AppendViewOnlyMark(a);
  if (!a.out.empty()) WriteAll(1, a.out);
  a.out.clear();
}

// The terminal as it was, the cursor below the node's screen, and the last line.
void Leave(Attachment& a, const std::string& line) {
  std::string s = "\x1b[0m\x1b[?25h\x1b[?7h";
  int row = a.render.rows > kScreenRows ? kScreenRows + 1 : a.render.rows;
  s += "\x1b[" + std::to_string(row) + ";1H\x1b[K\r";
  if (a.render.rows <= kScreenRows) s += "\n";
  s += line + "\r\n";
  WriteAll(1, s);
  Restore();
}

void SendKey(DecodedKey key, void* context) {
  auto& a = *static_cast<Attachment*>(context);
  const char p[2] = {static_cast<char>(key.kind), static_cast<char>(key.code)};
  LinkAppendFrame(a.keys, kLinkKey, std::string_view(p, 2));
}

enum class Step { kGoOn, kDetach, kEnded, kLost, kRefused };

Step TakeDoor(Attachment& a, std::string& line) {
  char buf[16384];
  ssize_t n = read(a.fd, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return Step::kGoOn;
  if (n <= 0) {
    line = "donorwatch: the connection to " + a.label +
           " was lost (the door ended without saying how)";
    return Step::kLost;
  }
  size_t at = 0;
  if (a.version < 0) {
    a.version = static_cast<uint8_t>(buf[0]);
    at = 1;
    if (a.version != kConsoleLinkVersion) {
      line = "donorwatch: " + a.label + ": " + VersionMismatch(a.version);
      return Step::kRefused;
    }
  }
  a.reader.Feed(buf + at, static_cast<size_t>(n) - at);
  uint8_t type;
  std::string p;
  while (a.reader.Next(type, p)) {
    switch (type) {
      case kLinkWelcome:
        a.welcomed = true;
        a.keyboard = !p.empty() && p[0] == 1;
        a.decoder = KeyDecoder{};
        RenderInvalidate(a.render);  // the line below the screen says what we are now
        break;
      case kLinkScreen:
        if (!LinkApplyScreen(p, a.cells, a.cursor)) {
          line = "donorwatch: " + a.label + " sent a screen this donorwatch cannot read";
          return Step::kLost;
        }
        break;
      case kLinkBell:
        a.out += '\a';
        break;
      case kLinkEnd: {
        if (a.drawing) Draw(a);
        line = "donorwatch: " + a.label + " ended: " + p.substr(p.empty() ? 0 : 1);
        return Step::kEnded;
      }
      case kLinkRefused:
        line = "donorwatch: " + a.label + " refused: " + p;
        return Step::kRefused;
      default:
        break;  // a summary: nothing to show here
    }
  }
  if (a.drawing) Draw(a);
  return Step::kGoOn;
}

Step TakeKeys(Attachment& a) {
  uint8_t buf[256];
  ssize_t n = read(0, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return Step::kGoOn;
  if (n <= 0) return Step::kDetach;  // our own terminal is gone
  for (ssize_t i = 0; i < n; ++i)
    if (buf[i] == kDetachKey) {
      n = i;
      if (a.keyboard) KeyDecoderFeed(a.decoder, buf, static_cast<size_t>(n), SendKey, &a);
      return Step::kDetach;
    }
  // A viewer's keys go nowhere: the keyboard is another watcher's (or the node's own).
  if (a.keyboard) KeyDecoderFeed(a.decoder, buf, static_cast<size_t>(n), SendKey, &a);
  return Step::kGoOn;
}

void SendKeys(Attachment& a) {
  if (a.keys.empty()) return;
  // The door reads its keys at its waits; a door that stops reading them loses them
  // rather than hold this terminal.
  ssize_t n = send(a.fd, a.keys.data(), a.keys.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n > 0) a.keys.erase(0, static_cast<size_t>(n));
  if (a.keys.size() > 65536) a.keys.clear();
}

}  // namespace

int ListNodes(const std::vector<std::string>& dirs, const std::string& named) {
  std::vector<Entry> entries;
  std::string failed;
  if (!Sockets(dirs, entries, failed)) {
    std::fprintf(stderr, "donorwatch: cannot read the console directory %s: %s\n", failed.c_str(),
                 std::strerror(errno));
    return 1;
  }
  bool header = false;
  for (const Entry& e : entries) {
    std::string untrusted;
    int fd = ConnectDoor(e.dir, e.name, kListWaitMs, untrusted);
    // A dead door's socket: its node starts it anew.
    if (fd < 0 && untrusted.empty() && errno != EAGAIN) continue;
    LinkReader reader;
    int version = -1;
    uint8_t type = 0;
    std::string p;
    LinkInfo info;
    bool got = false;
    if (fd >= 0) {
      const char hello[2] = {static_cast<char>(kConsoleLinkVersion),
                             static_cast<char>(kLinkRequestList)};
      WriteAll(fd, std::string_view(hello, 2));
      while (NextFrame(fd, reader, version, type, p, kListWaitMs)) {
        if (type == kLinkInfo && LinkDecodeInfo(p, info)) {
          got = true;
          break;
        }
        if (type == kLinkRefused) break;
      }
      close(fd);
    }
    if (!header) {
      std::printf("%-7s %-30s %9s %9s  %s\n", "NODE", "CALLER", "LEFT", "ON FOR", "WATCHER");
      header = true;
    }
    std::string node = std::to_string(e.node);
    if (e.copy > 1) node += "-" + std::to_string(e.copy);
    if (!untrusted.empty()) {
      std::printf("%-7s %s\n", node.c_str(), untrusted.c_str());
      continue;
    }
    if (!got) {
      std::string why = version >= 0 && version != kConsoleLinkVersion ? VersionMismatch(version)
                        : type == kLinkRefused                         ? "refused: " + p
                                                                       : "did not answer";
      std::printf("%-7s (%s)\n", node.c_str(), why.c_str());
      continue;
    }
    std::string watched = info.attached ? "keyboard" : info.viewers ? "viewed" : "-";
    if (info.viewers > 1) watched += " +" + std::to_string(info.viewers - 1);
    std::string name = PadTo(Utf8Name(info.callerName), 30);
    std::printf("%-7s %s %5d min %9s  %s\n", node.c_str(), name.c_str(), info.minutesLeft,
                Duration(info.seconds).c_str(), watched.c_str());
  }
  if (!header) std::printf("no door is offering its console in %s\n", named.c_str());
  std::fflush(stdout);
  return 0;
}

int AttachNode(const std::vector<std::string>& dirs, const std::string& named,
               const std::string& which) {
  int node = 0, copy = 1;
  if (!ParseConsoleSocketName("node" + which + ".sock", node, copy)) {
    std::fprintf(stderr, "donorwatch: \"%s\" is not a node number\n", which.c_str());
    return 2;
  }
  // "1" is node 1's door that this watcher trusts, its first copy before others (a name
  // another user holds is passed over); "1-2" is that one socket alone.
  std::vector<Entry> names;
  if (which.find('-') == std::string::npos) {
    std::vector<Entry> entries;
    std::string failed;
    Sockets(dirs, entries, failed);
    for (const Entry& e : entries)
      if (e.node == node) names.push_back(e);
  }
  if (names.empty())
    for (const std::string& dir : dirs)
      names.push_back({node, copy, dir, ConsoleSocketName(node, copy)});
  Attachment a;
  std::memset(a.cells, 0, sizeof a.cells);
  std::string untrusted, path;
  int lastErrno = ENOENT;
  for (const Entry& e : names) {
    std::string why;
    a.fd = ConnectDoor(e.dir, e.name, 2000, why);
    if (a.fd >= 0) {
      a.label = "node " + std::to_string(e.node) + (e.copy > 1 ? "-" + std::to_string(e.copy) : "");
      break;
    }
    if (!why.empty()) {
      if (untrusted.empty()) untrusted = e.name + " is " + why;
    } else if (lastErrno == ENOENT || lastErrno == ECONNREFUSED) {
      lastErrno = errno;
      path = e.dir + "/" + e.name;
    }
  }
  if (a.fd < 0) {
    const std::string label = "node " + which;
    if (!untrusted.empty() && (lastErrno == ENOENT || lastErrno == ECONNREFUSED))
      std::fprintf(stderr, "donorwatch: %s: %s; not attached\n", label.c_str(), untrusted.c_str());
    else if (lastErrno == EAGAIN)
      std::fprintf(stderr, "donorwatch: %s does not answer (is its door stopped?)\n",
                   label.c_str());
    else if (lastErrno == ENOENT || lastErrno == ECONNREFUSED)
      std::fprintf(stderr, "donorwatch: no door runs on node %s (in %s)\n", which.c_str(),
                   named.c_str());
    else
      std::fprintf(stderr, "donorwatch: %s: %s\n", path.c_str(), std::strerror(lastErrno));
    return 1;
  }
  const char hello[2] = {static_cast<char>(kConsoleLinkVersion),
                         static_cast<char>(kLinkRequestAttach)};
  WriteAll(a.fd, std::string_view(hello, 2));

  // Wait for the answer before touching the terminal: a refusal is one plain line.
  std::string line;
  for (;;) {
    struct pollfd p = {a.fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) {
      std::fprintf(stderr, "donorwatch: %s did not answer\n", a.label.c_str());
      return 1;
    }
    Step s = TakeDoor(a, line);
    if (s == Step::kRefused || s == Step::kLost) {
      std::fprintf(stderr, "%s\n", line.c_str());
      return 1;
    }
    if (s == Step::kEnded) {
      std::printf("%s\n", line.c_str());
      return 0;
    }
    if (a.welcomed) break;
  }
  if (!a.keyboard)
    std::fprintf(stderr, "donorwatch: %s: view only, the keyboard is another's\r\n",
                 a.label.c_str());

  UpdateSize(a);
  CatchEndingSignals();
  if (tcgetattr(0, &gSaved) == 0) {
    struct termios raw = gSaved;
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(0, TCSANOW, &raw);
    gRaw = 1;
  }
  struct sigaction sa {};
  sa.sa_handler = OnWinch;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGWINCH, &sa, nullptr);
  UpdateGlyphs(a);
  WriteAll(1, "\x1b[?7l");  // no wrap: a cell at the right edge never scrolls the screen
  // The welcome's read may have brought the first screen too.
  a.drawing = true;
  Draw(a);

  Step step = Step::kGoOn;
  while (step == Step::kGoOn) {
    struct pollfd p[2] = {{a.fd, POLLIN, 0}, {0, POLLIN, 0}};
    const int timeout = KeyDecoderPending(a.decoder) ? kEscapeWaitMs : -1;
    int r = poll(p, 2, timeout);
    if (r < 0 && errno == EINTR) {
      if (gWinch) Draw(a);
      continue;
    }
    if (r == 0) {
      KeyDecoderIdle(a.decoder, SendKey, &a);
      SendKeys(a);
      continue;
    }
    if (p[0].revents) step = TakeDoor(a, line);
    if (step == Step::kGoOn && p[1].revents) {
      step = TakeKeys(a);
      if (step == Step::kDetach)
        line = "donorwatch: detached from " + a.label + "; the door goes on";
      SendKeys(a);
    }
  }
  Leave(a, line);
  close(a.fd);
  return step == Step::kRefused || step == Step::kLost ? 1 : 0;
}
