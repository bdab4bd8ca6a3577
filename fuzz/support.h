// Shared pieces of the fuzz targets: a failing check that libFuzzer reports as a crash,
// a scratch directory for the file readers, descriptor bookkeeping, and reference
// implementations of the shared text rules, written apart from the runtime's own so that
// the two can be compared on every input.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "platform/pc/files.h"
#include "platform/pc/text.h"

#define FUZZ_CHECK(cond, ...)                                                         \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "%s:%d: check failed: %s\n  ", __FILE__, __LINE__, #cond); \
      std::fprintf(stderr, __VA_ARGS__);                                              \
      std::fprintf(stderr, "\n");                                                     \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

namespace fuzz {

// Printable form of a byte string, for check messages.
inline std::string Show(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 32 && c < 127 && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    }
  }
  return out + "\"";
}

// ---- scratch directory: made once per process, the process works inside it.

inline std::string& ScratchDir() {
  static std::string dir;
  return dir;
}

inline void RemoveScratch() {
  const std::string& dir = ScratchDir();
  if (dir.empty()) return;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
        unlink((dir + "/" + e->d_name).c_str());
    }
    closedir(d);
  }
  rmdir(dir.c_str());
}

inline void EnterScratchDir() {
  if (!ScratchDir().empty()) return;
  // A memory file system when there is one: rewriting a file on ext4 forces it to disk
  // (the replace-by-truncate heuristic), which costs milliseconds per input.
  const char* tmp = std::getenv("FUZZ_SCRATCH");
  if (!tmp || !*tmp) tmp = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
  const std::string base = tmp && *tmp ? tmp : "/tmp";
  // libFuzzer often leaves by _Exit, past atexit: the name carries the process id, so
  // that a later run removes what a process that is gone left behind.
  if (DIR* d = opendir(base.c_str())) {
    while (dirent* e = readdir(d)) {
      int pid = 0;
      if (std::sscanf(e->d_name, "doorfuzz.%d.", &pid) == 1 && pid > 0 && kill(pid, 0) != 0 &&
          errno == ESRCH) {
        ScratchDir() = base + "/" + e->d_name;
        RemoveScratch();
      }
    }
    closedir(d);
  }
  std::string pattern = base + "/doorfuzz." + std::to_string(getpid()) + ".XXXXXX";
  if (!mkdtemp(pattern.data()) || chdir(pattern.c_str()) != 0) {
    std::perror("scratch directory");
    std::abort();
  }
  ScratchDir() = pattern;
  std::atexit(RemoveScratch);
}

inline void WriteFileOrDie(const char* name, std::string_view data) {
  FILE* f = std::fopen(name, "wb");
  if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f) != 0) {
    std::perror(name);
    std::abort();
  }
}

// ---- descriptors: a reader that returns must have closed its file.

inline std::set<int> OpenDescriptors() {
  std::set<int> fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    int self = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd != self) fds.insert(fd);
    }
    closedir(d);
  }
  return fds;
}

// How many descriptors are open now that were not in `before`.
inline int CountDescriptorsSince(const std::set<int>& before) {
  int n = 0;
  for (int fd : OpenDescriptors()) n += !before.count(fd);
  return n;
}

// ---- reference rules

struct RefParsed {
  int32_t value;
  uint16_t errorPos;
};

// Number conversion: blanks (code 32) skipped, optional sign, "$" for hexadecimal, then
// only digits of the base. Range is decided on the digit string itself (significant
// digits counted and compared), not by accumulating, so it shares no arithmetic with the
// runtime's version.
inline RefParsed RefParseInt(std::string_view t) {
  const size_t n = t.size();
  size_t i = 0;
  while (i < n && t[i] == ' ') ++i;
  bool negative = false;
  if (i < n && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  bool hex = false;
  if (i < n && t[i] == '$') {
    hex = true;
    ++i;
  }
  auto fail = [](size_t index0) { return RefParsed{0, static_cast<uint16_t>(index0 + 1)}; };
  if (i >= n) return fail(n);
  auto isDigit = [hex](unsigned char c) {
    return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
  };
  // The largest magnitude as a digit string.
  const std::string limit = hex ? "FFFFFFFF" : (negative ? "2147483648" : "2147483647");
  std::string sig;  // significant digits so far, upper case
  for (size_t k = i; k < n; ++k) {
    unsigned char c = static_cast<unsigned char>(t[k]);
    if (!isDigit(c)) return fail(k);
    if (c >= 'a') c = static_cast<unsigned char>(c - 32);
    if (sig.empty() && c == '0') continue;
    sig += static_cast<char>(c);
    if (sig.size() > limit.size() || (sig.size() == limit.size() && sig > limit)) return fail(k);
  }
  uint32_t bits = 0;
  for (char c : sig)
    bits = bits * (hex ? 16u : 10u) + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'A' + 10);
  if (negative) bits = ~bits + 1u;
  int32_t v;
  std::memcpy(&v, &bits, sizeof v);
  return {v, 0};
}

// The shared line and integer rules over a byte string: a line ends at CR, CR LF or a
// lone LF; Ctrl-Z ends the data and is never consumed; at most 255 characters are kept.
// Not instrumented for coverage: its branches would only echo the runtime's.
#define FUZZ_NO_COVERAGE __attribute__((no_sanitize("coverage")))
struct RefReader {
  std::string_view d;
  size_t pos = 0;

  FUZZ_NO_COVERAGE bool Eof() const { return pos >= d.size() || d[pos] == 26; }

  FUZZ_NO_COVERAGE std::string ReadLine() {
    std::string line;
    while (pos < d.size()) {
      char c = d[pos];
      if (c == 26) break;
      ++pos;
      if (c == '\n') break;
      if (c == '\r') {
        if (pos < d.size() && d[pos] == '\n') ++pos;
        break;
      }
      if (line.size() < 255) line += c;
    }
    return line;
  }

  // Returns the DOS error (0 or 106).
  FUZZ_NO_COVERAGE int ReadInt(int32_t& value) {
    value = 0;
    while (pos < d.size() && static_cast<unsigned char>(d[pos]) <= 32 && d[pos] != 26) ++pos;
    std::string word;
    while (pos < d.size() && word.size() < 32 && static_cast<unsigned char>(d[pos]) > 32)
      word += d[pos++];
    if (word.empty()) return 0;
    RefParsed p = RefParseInt(word);
    if (p.errorPos) return 106;
    value = p.value;
    return 0;
  }
};

// Piece sizes from a seed the input gives, to cut a stream into reads as a link would.
struct Sizes {
  uint32_t seed;
  size_t Next(size_t most) {  // 1 to `most`
    seed = seed * 1103515245u + 12345u;
    return 1 + (seed >> 16) % most;
  }
};

inline std::string RefUpper(std::string_view s) {
  std::string u(s);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return u;
}

}  // namespace fuzz
