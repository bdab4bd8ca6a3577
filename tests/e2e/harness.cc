/*
 * Runs the door or the setup program as a child process behind pipes, sockets or pseudo-terminals,
 * plays the people at the other ends, and reports how the child ended. No background thread reads
 * anything: output moves, and the child's end is noticed, while a test is inside a call on the
 * object. ReadSources does that work for the door; Pump, the waiting calls and WaitExit loop over
 * it while it fills raw byte buffers, two libvterm screens and the log text. WaitExit counts its
 * seconds from mark_, which starts as the construction time. SetupSession follows the same plan
 * with plain text in place of screens.
 */
#include "tests/e2e/harness.h"
#include "tests/cp437_reference.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace e2e {
namespace {

constexpr uid_t kOtherUser = 65534;  // nobody, for runs where file modes must bind
constexpr gid_t kOtherGroup = 65534;

// Packs a code point into one to four bytes, six bits to each continuation byte. U+2588 takes the
// three-byte branch: 0xE0 | 2, 0x80 | 0x16, 0x80 | 0x08, which is E2 96 88. Surrogates and values
// past U+10FFFF are not checked for.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The inverse of AppendUtf8, for well-formed input: the lead byte alone decides the length and
// nothing is validated. E2 96 88 starts as 2, becomes 0x96, then 0x2588. A sequence cut off by the
// end of the string yields the bits gathered so far.
std::u32string DecodeUtf8(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    char32_t v = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    ++i;
    for (int k = 0; k < extra && i < s.size(); ++k, ++i)
      v = (v << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    out += v;
  }
  return out;
}

// libvterm calls this with what a real terminal would send back, such as the answer to a cursor
// position query. The user pointer is the replies_ string of the Screen that registered it.
void OnOutput(const char* s, size_t len, void* user) {
  static_cast<std::string*>(user)->append(s, len);
}

// Adds the flag to those already set. The read loops here run until EAGAIN, so a blocking
// descriptor would hang them once it had no more data.
void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Takes the descriptor by reference and leaves -1 behind, so a second call does nothing and the
// "fd >= 0" tests elsewhere see that the end is gone.
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Builds the environment for the child: ours, without the driver's port setting unless the
// test gives one, plus the test's own entries.
// In a child of the harness: forks, and the parent stays as a stand-in (a shell or a
// board) that passes on the signals the test sends it and ends as its child ends, so that
// the test sees the door's end. The child returns, to go on towards the door.
pid_t gStandInChild = -1;
// Runs as a signal handler, so it does no more than call kill, which is async-signal-safe.
void PassOn(int sig) { kill(gStandInChild, sig); }
// Returns in the child alone; the parent stays in here until it ends. Each call puts one more
// process between the harness and the door, so two calls in a row model a shell with a board under
// it, and a signal is handed down one level at a time.
void StandIn() {
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    return;
  }
  // Must be set before the handlers below are installed, because PassOn sends to whatever pid is
  // stored here.
  gStandInChild = child;
  // The harness's ends of the links must close with the harness alone.
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) signal(sig, PassOn);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Ends by the same signal as the child, so that the harness's wait status shows the door's own
  // death. The default action has to come back first, since PassOn may be installed for that
  // signal.
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
  }
  // _exit skips the exit handlers and buffered output that fork copied from the test program.
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
}

// A port setting, or an argument that carries one, with "{fd}" and "{port}" filled in.
std::string WithPlaceholders(std::string p, int tcpPort) {
  for (size_t at; (at = p.find("{fd}")) != std::string::npos;)
    p.replace(at, 4, std::to_string(kInheritedFd));
  for (size_t at; (at = p.find("{port}")) != std::string::npos;)
    p.replace(at, 6, std::to_string(tcpPort));
  return p;
}

// Builds the list in three layers: inherited entries that pass the filter, then defaults for what
// the test left open, then the test's own entries.
std::vector<std::string> ChildEnvironment(const DoorOptions& o, int tcpPort,
                                          const std::string& consoleDir) {
  std::vector<std::string> env;
  // A test's own entry replaces an inherited one of the same name.
  auto given = [&](std::string_view v) {
    // The name keeps its equals sign, so a test's "LANG=C" matches "LANG=" and leaves an inherited
    // "LANGUAGE=" alone.
    const std::string_view name = v.substr(0, v.find('=') + 1);
    for (const auto& e : o.env)
      if (e.starts_with(name)) return true;
    return false;
  };
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    // Settings of the door in the developer's own shell are dropped here, so they cannot change
    // how a run behaves.
    if (v.starts_with("DONORCHECK_") || v.starts_with("TERM=") || v.starts_with("LANG=") ||
        v.starts_with("LC_ALL=") || v.starts_with("LC_CTYPE=") || given(v))
      continue;
    env.emplace_back(v);
  }
  // Each run offers its console in its own directory, so that runs side by side never
  // meet on a node's name; a test that watches gives its own setting.
  bool ownConsole = false;
  for (const auto& e : o.env) ownConsole |= e.starts_with("DONORCHECK_CONSOLE");
  if (!ownConsole) env.push_back("DONORCHECK_CONSOLE_DIR=" + consoleDir);
  // The sysop's log on standard error, where the harness reads it (Door::log), unless a
  // test names its own.
  bool ownLog = false;
  for (const auto& e : o.env) ownLog |= e.starts_with("DONORCHECK_LOG=");
  // With defaultLog set and no entry from the test, the variable stays unset, because an inherited
  // one was already filtered out above.
  if (!ownLog && !o.defaultLog) env.push_back("DONORCHECK_LOG=-");
  env.emplace_back("TERM=xterm-256color");
  // The sysop's terminal takes UTF-8 unless a test says otherwise in o.env.
  bool localeGiven = false;
  for (const auto& e : o.env)
    localeGiven = localeGiven || e.starts_with("LANG=") || e.starts_with("LC_ALL=") ||
                  e.starts_with("LC_CTYPE=");
  if (!localeGiven) env.emplace_back("LANG=C.UTF-8");
  if (!o.ports.empty()) env.push_back("DONORCHECK_PORTS=" + WithPlaceholders(o.ports, tcpPort));
  for (const auto& e : o.env) env.push_back(e);
  return env;
}

// Gives a descriptor that polls readable once the process ends, or -1 where the call is not
// available; WaitExit then falls back to checking every couple of milliseconds.
int PidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

// Writes to a descriptor that may be non-blocking, waiting 1 ms whenever it is full. The 2000
// waits are counted over the whole call and not reset by progress, so it gives up after about two
// seconds of waiting. Nothing tells the caller that a write was cut short.
void WriteAll(int fd, std::string_view bytes) {
  // A program that ended before reading (a missing file, say) has closed its end of the
  // pipe: that is an error to give up on, not a SIGPIPE that ends the test. The signal is
  // held for the write and a pending one taken back, so nothing else here changes.
  sigset_t pipeSig, was;
  sigemptyset(&pipeSig);
  sigaddset(&pipeSig, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // Remembered so that a SIGPIPE which was waiting before this call is not swallowed by the
  // clean-up below.
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSig, &was);
  size_t done = 0;
  int spins = 0;
  bool broken = false;
  while (done < bytes.size() && spins < 2000) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      ++spins;
      usleep(1000);
    } else {
      broken = n < 0 && errno == EPIPE;
      break;
    }
  }
  if (broken && !alreadyPending) {
    // The zero timeout makes this a pick-up without waiting. It has to come before the mask is
    // restored, since unblocking would deliver the pending signal at once.
    const struct timespec now {};
    sigtimedwait(&pipeSig, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &was, nullptr);
}

// Makes the null-terminated array that execve expects. The pointers lead into the strings of v, so
// v must outlive the result and stay unchanged.
std::vector<char*> Pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Bytes below 0x80 pass through as they are, control codes and ESC included, so escape sequences
// reach the screen model intact. The upper half is looked up by the full byte value.
std::string Cp437ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80)
      out += static_cast<char>(c);
    else
      AppendUtf8(out, testref::kCp437[c]);
  }
  return out;
}

// ---------------------------------------------------------------------------- Screen

namespace {
// libvterm calls this when a row leaves the top of the screen. The cells are copied because the
// array belongs to the library and lasts for the call only.
int PushLine(int cols, const VTermScreenCell* cells, void* user) {
  auto* lines = static_cast<std::vector<std::vector<VTermScreenCell>>*>(user);
  lines->emplace_back(cells, cells + cols);
  return 1;
}
// The slots are positional: the seventh is the one for lines pushed to the scrollback.
const VTermScreenCallbacks kScreenCallbacks = {nullptr, nullptr, nullptr,  nullptr,
                                               nullptr, nullptr, PushLine, nullptr};
}  // namespace

// libvterm keeps the addresses of replies_ and scrollback_, so a Screen must stay where it was
// built and not be copied or moved. The reset at the end puts the screen into a defined state
// before the first Feed.
Screen::Screen(int rows, int cols) : rows_(rows), cols_(cols) {
  vt_ = vterm_new(rows, cols);
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(vt_, OnOutput, &replies_);
  screen_ = vterm_obtain_screen(vt_);
  vterm_screen_enable_altscreen(screen_, 1);
  vterm_screen_set_callbacks(screen_, &kScreenCallbacks, &scrollback_);
  vterm_screen_reset(screen_, 1);
}

// Negative rows address lines that scrolled off, -1 being the newest: with 30 stored, row -1 is
// index 29 and row -30 is index 0. A row below that is out of range. A stored line keeps the width
// it had when it left, so columns past its end read as blank.
void Screen::GetCell(int row, int col, VTermScreenCell& cell) const {
  if (row < 0) {
    const auto& line = scrollback_[scrollback_.size() + static_cast<size_t>(row)];
    if (col < static_cast<int>(line.size())) {
      cell = line[static_cast<size_t>(col)];
    } else {
      cell = VTermScreenCell{};
    }
    return;
  }
  vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell);
}

Screen::~Screen() { vterm_free(vt_); }

void Screen::Feed(std::string_view utf8) {
  if (!utf8.empty()) vterm_input_write(vt_, utf8.data(), utf8.size());
}

void Screen::Resize(int rows, int cols) {
  rows_ = rows;
  cols_ = cols;
  vterm_set_size(vt_, rows, cols);
}

// Yields exactly one code per column, so that an index into the result is also a screen column;
// Find relies on this. Empty cells become spaces, and of a cell with combining marks only the
// first character is kept.
std::u32string Screen::RowCodes(int row) const {
  std::u32string codes;
  int cols =
      row < 0 ? static_cast<int>(scrollback_[scrollback_.size() + static_cast<size_t>(row)].size())
              : cols_;
  for (int col = 0; col < cols; ++col) {
    VTermScreenCell cell;
    GetCell(row, col, cell);
    char32_t c = cell.chars[0];
    if (cell.width == 0 && c == 0) {
      // The right half of a wide glyph: nothing of its own.
      codes += U' ';
      continue;
    }
    codes += c == 0 ? U' ' : c;
  }
  return codes;
}

// Trailing blanks are cut, so a blank row is an empty string. The result is UTF-8, where a byte
// offset is not a column.
std::string Screen::Row(int row) const {
  std::u32string codes = RowCodes(row);
  while (!codes.empty() && codes.back() == U' ') codes.pop_back();
  std::string out;
  for (char32_t c : codes) AppendUtf8(out, c);
  return out;
}

std::string Screen::Dump() const {
  std::string out;
  // Shows at most the last five scrolled-off lines: with 3 stored the loop starts at -3, with 200
  // at -5.
  for (int r = -static_cast<int>(std::min<size_t>(scrollback_.size(), 5)); r < 0; ++r)
    out += "(scrolled off) " + Row(r) + "\n";
  for (int r = 0; r < rows_; ++r) {
    out += Row(r);
    out += '\n';
  }
  return out;
}

// Searches from the oldest scrolled-off line down to the bottom row and reports the first match,
// so row may come back negative. Text that wraps onto a second row is not found, nor is text that
// was overwritten or erased.
bool Screen::Find(std::string_view utf8, int& row, int& col) const {
  std::u32string needle = DecodeUtf8(utf8);
  for (int r = -static_cast<int>(scrollback_.size()); r < rows_; ++r) {
    std::u32string codes = RowCodes(r);
    size_t at = codes.find(needle);
    if (at != std::u32string::npos) {
      row = r;
      col = static_cast<int>(at);
      return true;
    }
  }
  return false;
}

// Stays true after the text has scrolled away, so waiting for a text that was shown before
// succeeds at once.
bool Screen::Contains(std::string_view utf8) const {
  int r, c;
  return Find(utf8, r, c);
}

// Gives -1 for the default colour and for direct RGB colours, which have no palette index.
int Screen::FgIndex(int row, int col) const {
  VTermScreenCell cell;
  GetCell(row, col, cell);
  if (VTERM_COLOR_IS_DEFAULT_FG(&cell.fg) || !VTERM_COLOR_IS_INDEXED(&cell.fg)) return -1;
  return cell.fg.indexed.idx;
}

bool Screen::BoldAt(int row, int col) const {
  VTermScreenCell cell;
  GetCell(row, col, cell);
  return cell.attrs.bold;
}

// Accepts the several ways a program can ask for this colour: palette entry 9 or 203, entry 1 with
// bold, or an RGB value in a range. For example 255,85,85 passes, as 85 is 0x55 and lies between
// 0x40 and 0x70.
bool Screen::LightRedAt(int row, int col) const {
  VTermScreenCell cell;
  GetCell(row, col, cell);
  if (VTERM_COLOR_IS_DEFAULT_FG(&cell.fg)) return false;
  if (VTERM_COLOR_IS_INDEXED(&cell.fg)) {
    int idx = cell.fg.indexed.idx;
    return idx == 9 || idx == 203 || (idx == 1 && cell.attrs.bold);
  }
  const auto& c = cell.fg.rgb;
  return c.red >= 0xE0 && c.green >= 0x40 && c.green <= 0x70 && c.blue >= 0x40 && c.blue <= 0x70;
}

// Swapping empties the store, so each reply is handed out once and is not sent back twice.
std::string Screen::TakeReplies() {
  std::string r;
  r.swap(replies_);
  return r;
}

// --------------------------------------------------------------------------- Scratch

Scratch::Scratch() {
  // mkdtemp writes the final name into this array, so it has to be a writable copy and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/dc-e2e-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// Errors go into ec and are ignored, because an exception leaving a destructor would end the test
// program.
Scratch::~Scratch() {
  std::error_code ec;
  // Directories made unreadable by a test get their access back first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Happens before the iterator moves on, which is when it would open this directory to descend
    // into it.
    chmod(it->path().c_str(), 0755);
  }
  std::filesystem::remove_all(path_, ec);
}

void Scratch::Write(std::string_view name, std::string_view content) const {
  // Has to be asked before the stream below creates the file. A file that already existed keeps
  // its mode, so a test can set one and rewrite the content.
  const bool made = access(At(name).c_str(), F_OK) != 0;
  std::ofstream f(At(name), std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A new file as a sysop's editor leaves it whatever this run's umask: the door refuses
  // settings that others may write.
  if (made) chmod(At(name).c_str(), 0644);
}

// A missing file reads as an empty string; Exists tells the two apart.
std::string Scratch::Read(std::string_view name) const {
  std::ifstream f(At(name), std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool Scratch::Exists(std::string_view name) const {
  struct stat st;
  return stat(At(name).c_str(), &st) == 0;
}

void Scratch::Mkdir(std::string_view name) const { mkdir(At(name).c_str(), 0755); }

void Scratch::OpenToAll() const { chmod(path_.c_str(), 0777); }

// ------------------------------------------------------------------------ Board files

const char kUnregAns[] =
    "\x1b[0;1;33m\xc9\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xbb\r\n"
    "\xba\x1b[36m UNREG.ANS \x1b[33m\xba\r\n"
    "\xc8\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xbc\x1b[0m\r\n";

std::string ConfigFile(std::string_view bbs, std::string_view sysop, std::string_view type,
                       std::string_view rate) {
  std::string s;
  for (auto line : {bbs, sysop, type, rate}) {
    s += line;
    s += "\r\n";
  }
  return s;
}

// The time left is written twice, in seconds and in minutes: 60 minutes gives "3600" and then
// "60". Lines end in CR LF.
std::string DoorSys(std::string_view name, int level, int minutes, std::string_view port,
                    std::string_view rate, std::string_view term) {
  std::vector<std::string> lines(20, "");
  lines[0] = port;
  lines[1] = "19200";
  lines[2] = "8";
  lines[3] = "1";
  lines[4] = rate;
  lines[5] = "Y";
  lines[6] = "Y";
  lines[7] = "Y";
  lines[8] = "Y";
  lines[9] = name;
  lines[10] = "Springfield";
  lines[11] = "555-555-0100";
  lines[12] = "555-555-0101";
  lines[13] = "SECRET";
  lines[14] = std::to_string(level);
  lines[15] = "42";
  lines[16] = "01/01/99";
  lines[17] = std::to_string(minutes * 60);
  lines[18] = std::to_string(minutes);
  lines[19] = term;
  std::string s;
  for (auto& l : lines) s += l + "\r\n";
  return s;
}

// Writes eleven lines; the caller's level is the eighth.
std::string Door32Sys(int commType, std::string_view handle, int level) {
  std::string s;
  for (std::string line : {std::to_string(commType), std::string(handle), std::string("57600"),
                           std::string("Test Board 1.0"), std::string("12"),
                           std::string("Mira Quenby"), std::string("alias"), std::to_string(level),
                           std::string("60"), std::string("1"), std::string("1")})
    s += line + "\r\n";
  return s;
}

// A caller counts as a donor when callerLevel is above nonDonorLevel: 21 over 20 gives the donor's
// run, 20 over 20 the appeal to an unregistered caller.
void WriteBoard(const Scratch& dir, int nonDonorLevel, std::string_view callerName, int callerLevel,
                int minutes) {
  dir.Write("KELVANE.CFG", ConfigFile());
  dir.Write("LEVEL.CFG", std::to_string(nonDonorLevel) + "\r\n");
  dir.Write("DOOR.SYS", DoorSys(callerName, callerLevel, minutes));
  dir.Write("UNREG.ANS", kUnregAns);
}

// ------------------------------------------------------------------------------ Door

Door::Door(const Scratch& dir, DoorOptions o) : caller_(25, 80), sysop_(o.sysopRows, o.sysopCols) {
  // Both clocks start together, so a test that sets no mark gets its seconds from the start of the
  // run.
  start_ = mark_ = Clock::now();
  decodeCaller_ = o.decodeCaller;
  callerUtf8_ = o.callerUtf8;
  callerTelnet_ = o.callerTelnet;
  callerAnswers_ = o.callerAnswers;
  int sysopMaster = -1, sysopSlave = -1;
  if (o.sysopTerminal) {
    struct winsize ws {};
    ws.ws_row = static_cast<unsigned short>(o.sysopRows);
    ws.ws_col = static_cast<unsigned short>(o.sysopCols);
    if (openpty(&sysopMaster, &sysopSlave, nullptr, nullptr, &ws) != 0)
      throw std::runtime_error("openpty failed");
  }
  // These are the ends that the child will put on its standard descriptors, or on kInheritedFd; -1
  // means not used. For the TCP and inherited-descriptor links the door's standard input is
  // /dev/null, so the caller can be reached over the link alone.
  int doorIn = -1, doorOut = -1, inherited = -1, linkCtty = -1;
  int devnull = open("/dev/null", O_RDWR);
  int tcpPort = 0;
  switch (o.link) {
    case Link::kSocket:
    case Link::kInheritedFd: {
      int sv[2];
      socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
      callerFd_ = sv[0];
      if (o.link == Link::kSocket) {
        doorIn = doorOut = sv[1];
      } else {
        inherited = sv[1];
        doorIn = doorOut = devnull;
        if (!o.stdoutFile.empty())
          doorOut = open(o.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      }
      break;
    }
    case Link::kPty: {
      // The master is the caller's side and the slave the door's standard input and output. The
      // fixed 25 by 80 matches the size of caller_.
      int m, s;
      struct winsize ws {};
      ws.ws_row = 25;
      ws.ws_col = 80;
      openpty(&m, &s, nullptr, nullptr, &ws);
      callerFd_ = m;
      doorIn = doorOut = s;
      if (o.linkIsControllingTerminal) linkCtty = s;
      if (o.boardSocketToo) {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        boardSocketFd_ = sv[0];
        inherited = sv[1];
      }
      break;
    }
    // The port is left at 0 so that the kernel picks a free one, and getsockname reads it back.
    // That must happen before the environment and arguments are built, as they carry the number.
    // The door's connection is accepted later, in ReadSources.
    case Link::kTcp: {
      listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      listen(listenFd_, 1);
      socklen_t len = sizeof a;
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
      tcpPort = ntohs(a.sin_port);
      SetNonBlocking(listenFd_);
      doorIn = doorOut = devnull;
      break;
    }
    // This link alone has separate descriptors for sending and reading, which lets a test close
    // one direction and leave the other standing.
    case Link::kPipes: {
      int toDoor[2], fromDoor[2];
      if (pipe(toDoor) != 0 || pipe(fromDoor) != 0) throw std::runtime_error("pipe failed");
      doorIn = toDoor[0];
      callerInFd_ = toDoor[1];
      doorOut = fromDoor[1];
      callerFd_ = fromDoor[0];
      break;
    }
    case Link::kNone:
      doorIn = doorOut = sysopSlave;
      break;
  }
  int logPipe[2];
  if (pipe(logPipe) != 0) throw std::runtime_error("pipe failed");
  if (o.boardLogFull) {
    // Non-blocking for the filling only, so that the loop ends when the pipe is full. The flag
    // belongs to the open pipe, which the child shares, so it is put back; otherwise the door's
    // log writes would fail at once instead of blocking.
    const int fl = fcntl(logPipe[1], F_GETFL);
    fcntl(logPipe[1], F_SETFL, fl | O_NONBLOCK);
    const std::string block(4096, '#');
    while (write(logPipe[1], block.data(), block.size()) > 0) {
    }
    fcntl(logPipe[1], F_SETFL, fl);
  }

  // Environment and arguments are made before the fork, so the child only has to pass the finished
  // pointer arrays to execve.
  std::vector<std::string> env = ChildEnvironment(o, tcpPort, dir.At(".console"));
  if (o.noEnvironment) env.clear();
  std::vector<char*> envp = Pointers(env);
  std::vector<std::string> argv{o.program ? o.program : DONORCHECK_BIN};
  if (o.asNobody) argv[0] = ProgramForOtherUser(argv[0]);
  for (auto& a : o.args) argv.push_back(WithPlaceholders(a, tcpPort));
  std::vector<char*> argp = Pointers(argv);
  std::string cwd = dir.path();

  if (o.stdioOnSysopTerminal) doorIn = doorOut = sysopSlave;
  pid_ = fork();
  if (pid_ == 0) {
    // A new session starts without a controlling terminal, which is what allows TIOCSCTTY below to
    // give it one.
    setsid();
    if (sysopSlave >= 0 && !o.sysopNotControlling)
      ioctl(sysopSlave, TIOCSCTTY, 0);
    else if (linkCtty >= 0)
      ioctl(linkCtty, TIOCSCTTY, 0);
    if (o.place == DoorOptions::Place::kSessionChild) StandIn();  // the board's shell
    if ((o.place == DoorOptions::Place::kShellJob || o.place == DoorOptions::Place::kBoardsChild) &&
        sysopSlave >= 0) {
      StandIn();  // the shell, which leads the session
      // A process group of its own, as a shell gives each job.
      setpgid(0, 0);
      if (!o.background) {
        // tcsetpgrp called from a background group raises SIGTTOU, which would stop this process.
        // The default is restored straight after, because an ignored signal stays ignored across
        // execve.
        signal(SIGTTOU, SIG_IGN);
        tcsetpgrp(sysopSlave, getpid());
        signal(SIGTTOU, SIG_DFL);
      }
      if (o.place == DoorOptions::Place::kBoardsChild) StandIn();  // the board
    }
    if (o.background && sysopSlave >= 0) {
      // A stand-in for the shell takes the terminal's foreground and lives as long as
      // the door.
      int ready[2];
      if (pipe(ready) != 0) _exit(122);
      if (fork() == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        setpgid(0, 0);
        signal(SIGTTOU, SIG_IGN);
        tcsetpgrp(sysopSlave, getpid());
        ssize_t w = write(ready[1], "x", 1);
        (void)w;
        // The harness's ends of the links must close with the harness alone.
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        for (;;) pause();
      }
      char c;
      // With this copy closed, a helper that dies early shows as end of file, and the child exits
      // with 123 instead of waiting for ever.
      close(ready[1]);
      if (read(ready[0], &c, 1) != 1) _exit(123);
      close(ready[0]);
    }
    // The standard descriptors come before the copy to kInheritedFd, since that number may at this
    // point still belong to one of the ends used here.
    dup2(doorIn, 0);
    dup2(doorOut, 1);
    dup2(o.stdioOnSysopTerminal ? sysopSlave : o.stderrOnLink ? doorOut : logPipe[1], 2);
    if (inherited >= 0 && inherited != kInheritedFd) dup2(inherited, kInheritedFd);
    // Also drops the child's copies of the harness's own ends. A link closes when its last
    // descriptor does, so a copy kept here would hide a hang-up from the door.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != kInheritedFd || inherited < 0) close(fd);
    if (inherited < 0) close(kInheritedFd);
    // execve resets caught signals but keeps ignored ones and the blocked mask. Both are set to a
    // known state here, whatever the test runner was started with; the signals a test wants
    // ignored come after the defaults.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    for (int sig : o.ignoredSignals) signal(sig, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The exit codes tell which step failed: 120 for the directory, 121 for the change of user,
    // 127 for the program itself.
    if (chdir(cwd.c_str()) != 0) _exit(120);
    if (o.asNobody && geteuid() == 0) {
      // The groups go first, because once the user id is given up the process may no longer change
      // them.
      if (setgroups(0, nullptr) != 0 || setgid(kOtherGroup) != 0 || setuid(kOtherUser) != 0)
        _exit(121);
    }
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  // The parent's copy of the writing end has to go, or the log would never reach end of file after
  // the door ends.
  close(logPipe[1]);
  if (o.boardLogFull) {
    // Kept open but not read. Closing it would turn the door's blocked writes into broken-pipe
    // errors, which is a different case.
    fullLogFd_ = logPipe[0];
  } else {
    logFd_ = logPipe[0];
    SetNonBlocking(logFd_);
  }
  // The harness keeps a slave descriptor open: the last close of a controlling terminal
  // hangs up its session, which would kill the child before the door opens /dev/tty.
  // kNone hands the slave to the door as its standard input/output, same thing.
  sysopSlave_ = sysopSlave;
  sysopFd_ = sysopMaster;
  if (sysopFd_ >= 0) SetNonBlocking(sysopFd_);
  // Only the child should hold the door's end, so that the harness sees the link close when the
  // door ends. Input and output are the same descriptor here, hence one close.
  if (o.link == Link::kSocket || o.link == Link::kPty) close(doorIn);
  if (o.link == Link::kPipes) {
    close(doorIn);
    close(doorOut);
  }
  if (inherited >= 0) close(inherited);
  if (doorOut >= 0 && doorOut != devnull && o.link == Link::kInheritedFd && !o.stdioOnSysopTerminal)
    close(doorOut);
  close(devnull);
  if (callerFd_ >= 0) SetNonBlocking(callerFd_);
}

// A door that still runs, after a failed assertion for instance, is killed and waited for, so no
// zombie is left.
Door::~Door() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &waitStatus_, 0);
  }
  CloseFd(callerFd_);
  CloseFd(callerInFd_);
  CloseFd(listenFd_);
  CloseFd(sysopFd_);
  CloseFd(sysopSlave_);
  CloseFd(logFd_);
  CloseFd(fullLogFd_);
  CloseFd(boardSocketFd_);
}

// Waits up to timeoutMs for any open source and takes what is there. True means that something
// happened, be it data, a connection or an end; false means a quiet wait. WaitExit uses this to
// tell when the pipes have run dry.
bool Door::ReadSources(int timeoutMs) {
  pollfd fds[4];
  int n = 0;
  int callerAt = -1, listenAt = -1, sysopAt = -1, logAt = -1;
  if (callerFd_ >= 0 && callerReading_) {
    callerAt = n;
    fds[n++] = {callerFd_, POLLIN, 0};
  }
  if (listenFd_ >= 0) {
    listenAt = n;
    fds[n++] = {listenFd_, POLLIN, 0};
  }
  // A slow sysop's terminal is read in one small portion every 10 ms: sysopSlowBytes_ of 100 gives
  // about 10 KB a second at most.
  const bool sysopDue = sysopSlowBytes_ == 0 || Clock::now() >= sysopNextRead_;
  if (sysopFd_ >= 0 && sysopReading_ && sysopDue) {
    sysopAt = n;
    fds[n++] = {sysopFd_, POLLIN, 0};
  } else if (sysopFd_ >= 0 && sysopReading_ && timeoutMs > 2) {
    timeoutMs = 2;  // a slow reader's next turn
  }
  if (logFd_ >= 0) {
    logAt = n;
    fds[n++] = {logFd_, POLLIN, 0};
  }
  // With nothing left to watch, the sleep keeps the waiting loops from spinning at full speed.
  if (n == 0) {
    if (timeoutMs > 0) usleep(static_cast<useconds_t>(timeoutMs) * 1000);
    return false;
  }
  if (poll(fds, static_cast<nfds_t>(n), timeoutMs) <= 0) return false;
  char buf[65536];
  // Reads until the descriptor has no more for now. With a smaller limit it stops after one read,
  // which is what slows the sysop's side. End of data or a real error closes the descriptor and
  // leaves -1, so later rounds skip it.
  auto drain = [&](int& fd, auto&& take, size_t limit = sizeof buf) {
    for (;;) {
      ssize_t got = read(fd, buf, limit);
      if (got > 0) {
        take(std::string_view(buf, static_cast<size_t>(got)));
        if (limit < sizeof buf) return;
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return;
      // Must be done before the close: afterwards this saved copy is all that CallerTerminalModes
      // has to report. The address comparison singles out the caller's descriptor, as the lambda
      // serves every source.
      if (&fd == &callerFd_ && isatty(fd)) callerModesLeft_ = tcgetattr(fd, &callerModes_) == 0;
      CloseFd(fd);  // end of data, or EIO once the other side is gone
      return;
    }
  };
  // Looks at every event and not just POLLIN, because a hang-up or error has to reach read for the
  // descriptor to be closed.
  if (callerAt >= 0 && fds[callerAt].revents)
    drain(callerFd_, [&](std::string_view d) {
      callerRaw_.append(d);
      FeedCaller(d);
    });
  if (listenAt >= 0 && (fds[listenAt].revents & POLLIN)) {
    int c = accept(listenFd_, nullptr, nullptr);
    if (c >= 0) {
      // One connection is taken and the listener closed; from then on the TCP link is handled like
      // the others.
      CloseFd(listenFd_);
      callerFd_ = c;
      SetNonBlocking(callerFd_);
    }
  }
  if (sysopAt >= 0 && fds[sysopAt].revents) {
    drain(
        sysopFd_,
        [&](std::string_view d) {
          sysopRaw_.append(d);
          sysop_.Feed(d);
          std::string r = sysop_.TakeReplies();
          // A program that asks the terminal a question waits for its answer, so the replies go
          // back at once.
          if (!r.empty() && sysopFd_ >= 0) WriteAll(sysopFd_, r);
        },
        sysopSlowBytes_ ? sysopSlowBytes_ : sizeof buf);
    sysopNextRead_ = Clock::now() + std::chrono::milliseconds(10);
  }
  if (logAt >= 0 && fds[logAt].revents) drain(logFd_, [&](std::string_view d) { log_.append(d); });
  return true;
}

// Lets time pass while output is still read, in steps of at most 20 ms. Running is called in each
// step so that the door's end is noted close to when it happens.
void Door::Pump(int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    ReadSources(static_cast<int>(std::min<long>(left, 20)));
    Running();
  }
}

// Looks at the screen before waiting, so text already there returns at once. It does not stop
// early when the door ends, so a missing text costs the full timeout. With decodeCaller off the
// screen stays blank; use WaitCallerRaw then.
bool Door::WaitCaller(std::string_view utf8, int timeoutMs) {
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!caller_.Contains(utf8)) {
    if (Clock::now() >= end) return false;
    ReadSources(20);
    Running();
  }
  return true;
}

bool Door::WaitSysop(std::string_view utf8, int timeoutMs) {
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!sysop_.Contains(utf8)) {
    if (Clock::now() >= end) return false;
    ReadSources(20);
    Running();
  }
  return true;
}

// Compares the bytes exactly as sent: a text with an escape sequence in its middle does not match,
// and characters above 0x7F are in the door's own encoding.
bool Door::WaitCallerRaw(std::string_view bytes, int timeoutMs) {
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (callerRaw_.find(bytes) == std::string::npos) {
    if (Clock::now() >= end) return false;
    ReadSources(20);
    Running();
  }
  return true;
}

bool Door::WaitLog(std::string_view text, int timeoutMs) {
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (log_.find(text) == std::string::npos) {
    if (Clock::now() >= end) return false;
    ReadSources(20);
    Running();
  }
  return true;
}

void Door::SendCaller(std::string_view bytes) {
  // callerInFd_ is set for the pipe link only; on the other links one descriptor serves both
  // directions.
  int fd = callerInFd_ >= 0 ? callerInFd_ : callerFd_;
  if (fd >= 0) WriteAll(fd, bytes);
}

void Door::SendLocal(std::string_view bytes) {
  if (sysopFd_ >= 0) WriteAll(sysopFd_, bytes);
}

size_t Door::SysopUnread() const {
  int n = 0;
  if (sysopFd_ < 0 || ioctl(sysopFd_, FIONREAD, &n) != 0) return 0;
  return static_cast<size_t>(n);
}

// Raw means that line editing, echo and signal keys are all off. The modes are read through the
// slave kept open here, so the answer is also valid after the door has ended. Without a terminal
// it is false.
bool Door::SysopTerminalRaw() const {
  struct termios t;
  if (sysopSlave_ < 0 || tcgetattr(sysopSlave_, &t) != 0) return false;
  return (t.c_lflag & (ICANON | ECHO | ISIG)) == 0;
}

bool Door::CallerTerminalModes(struct termios& out) const {
  // A master reports its slave's modes.
  if (callerFd_ >= 0) return isatty(callerFd_) && tcgetattr(callerFd_, &out) == 0;
  out = callerModes_;
  return callerModesLeft_;
}

// Closes the caller's ends of any link, and the listener in case the door has not connected yet.
// Output not read by now is lost, while callerRaw_ and the screen keep what came before.
void Door::HangUp() {
  CloseFd(callerFd_);
  CloseFd(callerInFd_);
  CloseFd(listenFd_);
}

void Door::FeedCaller(std::string_view d) {
  if (!decodeCaller_) return;
  std::string data;
  if (callerTelnet_) {
    // Takes Telnet commands out of the data. The phase is a member because a command may be split
    // between two reads: 1 follows a 255, 2 awaits the option byte, 3 is inside a subnegotiation
    // and 4 has seen a 255 there. The bytes 255 251 1 65 leave just "A", and 255 255 leaves a
    // single 0xFF.
    for (unsigned char c : d) {
      switch (telnetPhase_) {
        case 0:
          if (c == 255)
            telnetPhase_ = 1;
          else
            data += static_cast<char>(c);
          break;
        case 1:
          if (c == 255) {
            data += '\xFF';
            telnetPhase_ = 0;
          } else {
            telnetPhase_ = c >= 251 ? 2 : c == 250 ? 3 : 0;
          }
          break;
        case 2:
          telnetPhase_ = 0;
          break;
        case 3:
          if (c == 255) telnetPhase_ = 4;
          break;
        case 4:
          telnetPhase_ = c == 240 ? 0 : 3;
          break;
      }
    }
    // The view now refers to the local string, which lives until the function returns.
    d = data;
  }
  if (callerUtf8_)
    caller_.Feed(d);
  else
    caller_.Feed(Cp437ToUtf8(d));
  // The terminal's answers go back on the link, as a terminal's do.
  const std::string answers = caller_.TakeReplies();
  // The replies have been taken from the screen already, so when callerAnswers_ is off they are
  // dropped and do not pile up.
  if (callerAnswers_ && !answers.empty()) SendCaller(answers);
}

void Door::CloseCallerReadingEnd() { CloseFd(callerFd_); }
void Door::CloseCallerFeedingEnd() { CloseFd(callerInFd_); }

// Makes a single read of at most the given size, also after StopReadingCaller, so the test sets
// the caller's pace. Zero can mean that nothing waits or that the link has ended; the descriptor
// stays open in both cases.
size_t Door::ReadCaller(size_t most) {
  if (callerFd_ < 0) return 0;
  std::string buf(most, '\0');
  ssize_t got = read(callerFd_, buf.data(), most);
  if (got <= 0) return 0;
  std::string_view d(buf.data(), static_cast<size_t>(got));
  callerRaw_.append(d);
  FeedCaller(d);
  return static_cast<size_t>(got);
}

void Door::CloseSysopTerminal() {
  CloseFd(sysopFd_);
  CloseFd(sysopSlave_);
}

// Sets the size on the pseudo-terminal, for which the kernel sends SIGWINCH to the foreground
// group, and on the screen model, so that both wrap lines at the same column.
void Door::ResizeSysop(int rows, int cols) {
  if (sysopFd_ < 0) return;
  struct winsize ws {};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  ioctl(sysopFd_, TIOCSWINSZ, &ws);
  sysop_.Resize(rows, cols);
}

void Door::Signal(int sig) {
  // Once the process has been collected its number may be given to another one, so nothing is sent
  // any more.
  if (!reaped_) kill(pid_, sig);
}

double Door::SecondsSinceMark() const {
  return std::chrono::duration<double>(Clock::now() - mark_).count();
}

double Door::SecondsSinceStart() const {
  return std::chrono::duration<double>(Clock::now() - start_).count();
}

// Collects the child if it has ended. end_ is the moment this was noticed, not the moment it
// happened, so the measured time is as exact as the calls are frequent.
bool Door::Running() {
  if (reaped_) return false;
  pid_t r = waitpid(pid_, &waitStatus_, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    end_ = Clock::now();
    return false;
  }
  return true;
}

// Waits for the end, then empties the pipes and fills in the result. On a timeout the door is
// killed: exited is false, yet signal then holds SIGKILL from the harness itself, so a test should
// look at exited first.
ExitStatus Door::WaitExit(int timeoutMs) {
  ExitStatus st;
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int pidfd = reaped_ ? -1 : PidFd(pid_);
  while (Running()) {
    if (Clock::now() >= end) break;
    if (pidfd >= 0) {
      // Sleep on the process itself so that the end is timed to the millisecond, while
      // the door's output keeps being read.
      pollfd p{pidfd, POLLIN, 0};
      // The process has ended: go straight back to Running, which collects it and takes the time.
      if (poll(&p, 1, 0) > 0) continue;
      ReadSources(2);
    } else {
      ReadSources(2);
    }
  }
  if (pidfd >= 0) close(pidfd);
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &waitStatus_, 0);
    reaped_ = true;
    end_ = Clock::now();
    st.exited = false;
  } else {
    st.exited = true;
  }
  // What the program wrote before it ended is still in the pipes.
  for (int quiet = 0, i = 0; quiet < 2 && i < 200; ++i) quiet = ReadSources(10) ? 0 : quiet + 1;
  if (WIFEXITED(waitStatus_)) st.code = WEXITSTATUS(waitStatus_);
  if (WIFSIGNALED(waitStatus_)) st.signal = WTERMSIG(waitStatus_);
  st.seconds = std::chrono::duration<double>(end_ - mark_).count();
  return st;
}

namespace {
// The backslash is escaped as well, as \x5c, so an escape in the result cannot be confused with
// text the program sent.
std::string Escaped(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 32 && c < 127 && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  return out;
}
}  // namespace

std::string Door::Describe() const {
  std::string s = "\n--- caller's screen ---\n" + caller_.Dump() + "--- sysop's screen ---\n" +
                  sysop_.Dump() + "--- standard error ---\n" + log_ + "\n";
  // E2E_RAW=1 adds the bytes each side received, for looking into a failure.
  if (std::getenv("E2E_RAW"))
    s += "--- caller's bytes ---\n" + Escaped(callerRaw_) + "\n--- sysop's bytes ---\n" +
         Escaped(sysopRaw_) + "\n";
  return s;
}

// ----------------------------------------------------------------------------- Setup

SetupSession::SetupSession(const std::string& dir, SetupOptions o) : terminal_(o.onTerminal) {
  const bool onTerminal = o.onTerminal;
  // The -1 marks ends that were not opened; the checks further down rely on it.
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  int master = -1, slave = -1;
  if (o.separateError && pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
  if (onTerminal) {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty failed");
  } else {
    if (pipe(inPipe) != 0 || pipe(outPipe) != 0) throw std::runtime_error("pipe failed");
  }
  std::string cwd = dir;
  std::vector<std::string> argv{o.asNobody ? ProgramForOtherUser(DONORSETUP_BIN)
                                           : std::string(DONORSETUP_BIN)};
  for (auto& a : o.args) argv.push_back(a);
  std::vector<char*> argp = Pointers(argv);
  pid_ = fork();
  if (pid_ == 0) {
    setsid();
    if (onTerminal) {
      ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, 0);
      dup2(slave, 1);
      dup2(slave, 2);
    } else {
      dup2(inPipe[0], 0);
      dup2(outPipe[1], 1);
      dup2(outPipe[1], 2);
    }
    // Comes after the block above, which has pointed standard error at the output, and so
    // overrides it.
    if (errPipe[1] >= 0) dup2(errPipe[1], 2);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    signal(SIGINT, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    if (chdir(cwd.c_str()) != 0) _exit(120);
    if (o.fileSizeLimit >= 0) {
      // A write past the limit fails with EFBIG instead of raising SIGXFSZ.
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl {
        static_cast<rlim_t>(o.fileSizeLimit), static_cast<rlim_t>(o.fileSizeLimit)
      };
      setrlimit(RLIMIT_FSIZE, &rl);
    }
    if (o.asNobody && geteuid() == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(kOtherGroup) != 0 || setuid(kOtherUser) != 0)
        _exit(121);
    }
    execv(argp[0], argp.data());
    _exit(127);
  }
  if (onTerminal) {
    // With the slave held by the child alone, reading the master fails once setup has ended, and
    // Read closes outFd_.
    close(slave);
    inFd_ = master;
    // A duplicate lets the two descriptors be closed one by one. They share one open terminal, so
    // the non-blocking flag set below applies to writing as well, which WriteAll copes with.
    outFd_ = dup(master);
  } else {
    close(inPipe[0]);
    close(outPipe[1]);
    inFd_ = inPipe[1];
    outFd_ = outPipe[0];
  }
  SetNonBlocking(outFd_);
  if (errPipe[0] >= 0) {
    close(errPipe[1]);
    errFd_ = errPipe[0];
    SetNonBlocking(errFd_);
  }
}

SetupSession::~SetupSession() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  CloseFd(inFd_);
  CloseFd(outFd_);
  CloseFd(errFd_);
}

// Takes whatever standard error holds without waiting, then waits up to timeoutMs for output.
// After the output has closed it just sleeps, so that loops around it keep their pace.
void SetupSession::Read(int timeoutMs) {
  char ebuf[4096];
  for (ssize_t n; errFd_ >= 0 && (n = read(errFd_, ebuf, sizeof ebuf)) != 0;) {
    if (n > 0) {
      err_.append(ebuf, static_cast<size_t>(n));
    } else if (errno != EINTR) {
      if (errno != EAGAIN) CloseFd(errFd_);
      break;
    }
  }
  if (outFd_ < 0) {
    usleep(static_cast<useconds_t>(timeoutMs) * 1000);
    return;
  }
  pollfd p{outFd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return;
  char buf[4096];
  for (;;) {
    ssize_t n = read(outFd_, buf, sizeof buf);
    if (n > 0) {
      out_.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EAGAIN) return;
    if (n < 0 && errno == EINTR) continue;
    CloseFd(outFd_);
    return;
  }
}

// Searches everything received since the start, so a text that was printed earlier counts as
// found.
bool SetupSession::WaitOutput(std::string_view text, int timeoutMs) {
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (out_.find(text) == std::string::npos) {
    if (Clock::now() >= end) return false;
    Read(20);
  }
  return true;
}

void SetupSession::Send(std::string_view bytes) {
  if (inFd_ >= 0) WriteAll(inFd_, bytes);
}

void SetupSession::CloseInput() {
  // On a terminal this does nothing, as closing the master would hang the terminal up and not
  // merely end the input.
  if (!terminal_) CloseFd(inFd_);
}

void SetupSession::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

// To be called once per session, since it gives up the process id. On a timeout exited stays false
// while signal shows the harness's own SIGKILL.
SetupRun SetupSession::Wait(int timeoutMs) {
  SetupRun run;
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      run.exited = true;
      break;
    }
    if (Clock::now() >= end) break;
    Read(10);
  }
  if (!run.exited) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  // Marks the process as collected, so that neither Signal nor the destructor sends to a number
  // that may be in use again.
  pid_ = -1;
  // Fetches what was printed just before the end: up to 20 rounds of 5 ms, fewer when the output
  // closes.
  for (int i = 0; i < 20 && outFd_ >= 0; ++i) Read(5);
  Read(0);
  if (WIFEXITED(status)) run.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  run.out = out_;
  run.err = err_;
  return run;
}

// Sends the whole input and then closes it, so the program meets end of file after the last byte.
// On a terminal the input itself has to bring the program to its end.
SetupRun RunSetup(const std::string& dir, std::string_view input, SetupOptions o, int timeoutMs) {
  SetupSession s(dir, o);
  s.Send(input);
  s.CloseInput();
  return s.Wait(timeoutMs);
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty,
// because the search moves on by its length.
size_t CountOf(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos;
       at = hay.find(needle, at + needle.size()))
    ++n;
  return n;
}

bool RunningAsRoot() { return geteuid() == 0; }

// A line counts only when a newline ends it: "a\nb" gives just "a". Carriage returns stay in the
// text.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  return lines;
}

// Lets a test find text that wrapped from one row to the next. Row cuts trailing blanks, so a
// space at the wrap is missing from the result; scrolled-off lines are not included.
std::string Joined(const Screen& screen) {
  std::string all;
  for (int r = 0; r < screen.rows(); ++r) all += screen.Row(r);
  return all;
}

// A failed ASSERT returns from this function only, so the calling test goes on after it.
void RunAsDonor(Door& door) {
  ASSERT_TRUE(door.WaitCaller("Press A Key!")) << door.Describe();
  door.SendCaller("x");
  ASSERT_TRUE(door.WaitCaller("Press A Key For")) << door.Describe();
  door.SendCaller("\r");
  ExitStatus st = door.WaitExit(5000);
  ASSERT_TRUE(st.exited) << door.Describe();
  EXPECT_EQ(st.code, 0) << door.Describe();
}

// ------------------------------------------------------------------ Another user

namespace {

// Asks the kernel as the other user, in a child that drops root: can it search the
// directory and write in it (a directory), or execute it (a file)?
bool OtherUserCan(const std::string& path, int mode) {
  // Done in a child because a process that has given up root cannot take it back. Failing to
  // change user counts as "no", as does a failed fork.
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kOtherGroup) != 0 || setuid(kOtherUser) != 0) _exit(2);
    _exit(access(path.c_str(), mode) == 0 ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct ProgramCopies {
  std::string dir;  // reachable by every user; removed at the end of the test program
  std::vector<std::pair<std::string, std::string>> made;  // program, its copy
  // Runs when the test program exits normally. Forked children leave through _exit or an exec, so
  // they do not remove the directory under the others.
  ~ProgramCopies() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};
ProgramCopies copies;

}  // namespace

// Copies each program once and returns the same copy afterwards. Without root no other user is
// involved and the path comes back unchanged; an empty string means that the copy could not be
// made.
std::string ProgramForOtherUser(const std::string& program) {
  if (!RunningAsRoot()) return program;
  for (auto& [from, to] : copies.made)
    if (from == program) return to;
  if (copies.dir.empty()) {
    char tmpl[] = "/tmp/dc-e2e-bin-XXXXXX";
    if (!mkdtemp(tmpl)) return "";
    copies.dir = tmpl;
    // mkdtemp makes the directory for its owner alone, so others need to be let in.
    chmod(tmpl, 0755);
  }
  std::string to = copies.dir + "/" + std::filesystem::path(program).filename().string();
  std::error_code ec;
  std::filesystem::copy_file(program, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec || chmod(to.c_str(), 0755) != 0) return "";
  copies.made.emplace_back(program, to);
  return to;
}

// Returns the reason why such a test cannot run here, or an empty string when it can. Without root
// it is empty too, as the program then runs as the current user. As a side effect it opens the
// scratch directory to everyone before testing access to it.
std::string OtherUserUnavailable(const Scratch& dir) {
  if (!RunningAsRoot()) return "";
  std::string program = ProgramForOtherUser(DONORCHECK_BIN);
  if (program.empty()) return "no copy of the programs for user nobody could be made";
  if (!OtherUserCan(program, X_OK)) return "user nobody cannot run " + program;
  dir.OpenToAll();
  if (!OtherUserCan(dir.path(), W_OK | X_OK))
    return "user nobody cannot reach the scratch directory " + dir.path();
  return "";
}

}  // namespace e2e
