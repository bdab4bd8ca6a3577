#include "platform/pc/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/pc/exit.h"

namespace {

constexpr size_t kBufSize = 64 * 1024;
// A regular file read that is smaller than this gets a buffer of its own size instead:
// the door reads its drop file and configuration at start-up, and a 64 KB block on the
// heap then would keep two more pages (its first, and the heap's top after it) in
// every waiting door.
constexpr off_t kSmallFile = 16 * 1024;
constexpr uint8_t kCtrlZ = 26;

// The buffer of the last file closed, kept for the next open: the door opens its files
// one after another, and its level file right after the caller's key, where an
// allocation and a release of 64 KB cost a few microseconds of the answer.
char* gSpareBuf = nullptr;

char* TakeBuffer() {
  char* buf = gSpareBuf;
  gSpareBuf = nullptr;
  return buf ? buf : static_cast<char*>(std::malloc(kBufSize));
}

void GiveBackBuffer(char* buf) {
  if (!gSpareBuf)
    gSpareBuf = buf;
  else
    std::free(buf);
}

bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Finds the entry of `dir` that equals `name` without regard to case. An exact match
// wins; among several case-insensitive matches the first in name order is taken, so the
// choice does not depend on the order the directory happens to list them in.
bool FindIgnoringCase(const std::string& dir, std::string_view name, std::string& found) {
  // The entries are read straight into a file buffer (the spare one, as a rule): opendir
  // would stat the directory and allocate and give back a buffer of its own, three more
  // system calls on the way to the caller's answer when DONORS.TXT is not there.
  const int fd =
      open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  char* buf = TakeBuffer();
  bool any = false;
  while (buf) {
    const ssize_t n = getdents64(fd, buf, kBufSize);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
      at += e->d_reclen;
      std::string_view entry(e->d_name);
      if (entry == "." || entry == "..") continue;
      if (SameIgnoringCase(entry, name) && (!any || entry < found)) {
        found.assign(entry);
        any = true;
      }
    }
  }
  if (buf) GiveBackBuffer(buf);
  close(fd);
  return any;
}

// The last failure, for the sysop's log.
struct Failure {
  int error = 0;
  std::string path;
  bool opening = false;
} gFailure;

int Noted(int err, const std::string& path, bool opening) {
  if (err != kDosOk) gFailure = {err, path, opening};
  return err;
}

bool FillBuffer(TextFile& f, int& err) {
  err = 0;
  if (f.atEof) return false;
  if (f.pos < f.end) return true;
  for (;;) {
    ssize_t n = read(f.fd, f.buf, f.cap);
    if (n > 0) {
      f.pos = 0;
      f.end = static_cast<size_t>(n);
      return true;
    }
    if (n == 0) {
      f.atEof = true;
      return false;
    }
    if (errno == EINTR) continue;
    err = errno == EISDIR ? kDosAccessDenied : kDosReadFault;
    f.atEof = true;
    return false;
  }
}

int Flush(TextFile& f) {
  size_t done = 0;
  while (done < f.outLen) {
    ssize_t n = write(f.fd, f.buf + done, f.outLen - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    int e = n < 0 ? errno : ENOSPC;
    f.outLen = 0;
    if (e == ENOSPC || e == EDQUOT || e == EFBIG) return kDosDiskFull;
    return DosErrorFromErrno(e, f.path);
  }
  f.outLen = 0;
  return kDosOk;
}

int OpenCommon(TextFile& f, const std::string& path, int flags, bool input) {
  if (f.fd >= 0) FileClose(f);
  f = TextFile{};
  // On DOS every file is a regular file. O_NONBLOCK keeps a FIFO (or a device that
  // waits) from holding the program in open(); regular files ignore it. Anything but a
  // regular file read from (a FIFO, a device that never ends) then counts as a file that
  // cannot be opened, as a directory always does. An open cut short by a signal is not
  // retried: the signal may be a stop request.
  int fd = open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return DosErrorFromErrno(errno, path);
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || (input && !S_ISREG(st.st_mode))) {
    close(fd);
    return kDosAccessDenied;
  }
  // Room for one byte more than the file has, so that the first read takes it all.
  const bool small = input && st.st_size < kSmallFile;
  const size_t cap = small ? static_cast<size_t>(st.st_size) + 1 : kBufSize;
  char* buf = small ? static_cast<char*>(std::malloc(cap)) : TakeBuffer();
  if (!buf) {
    close(fd);
    return kDosNotEnoughMemory;
  }
  f.fd = fd;
  f.cap = cap;
  f.input = input;
  f.output = !input;
  f.path = path;
  f.buf = buf;
  return kDosOk;
}

}  // namespace

int DosErrorFromErrno(int err, const std::string& path) {
  switch (err) {
    case 0:
      return kDosOk;
    case ENOENT: {
      size_t slash = path.rfind('/');
      if (slash != std::string::npos && slash > 0 && !IsDirectory(path.substr(0, slash)))
        return kDosPathNotFound;
      return kDosFileNotFound;
    }
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return kDosPathNotFound;
    case EMFILE:
    case ENFILE:
      return kDosTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ETXTBSY:
    case EEXIST:
      return kDosAccessDenied;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kDosDiskFull;
    case EBADF:
      return kDosInvalidHandle;
    case EIO:
      return kDosReadFault;
    default:
      return kDosAccessDenied;
  }
}

namespace {

// The DOS name as a Linux path: separators as '/', empty parts dropped; with `lookup`,
// each part that does not exist as written is looked up without regard to case.
std::string DosPath(std::string_view dosName, bool lookup) {
  const bool absolute = !dosName.empty() && (dosName[0] == '/' || dosName[0] == '\\');
  const bool trailing = !dosName.empty() && (dosName.back() == '/' || dosName.back() == '\\');
  std::string dir = absolute ? "/" : "";  // always empty or ending in '/'
  std::string path = dir;
  size_t i = 0;
  while (i < dosName.size()) {
    size_t j = i;
    while (j < dosName.size() && dosName[j] != '/' && dosName[j] != '\\') ++j;
    std::string_view part = dosName.substr(i, j - i);
    i = j + 1;
    if (part.empty()) continue;
    path = dir + std::string(part);
    std::string found;
    if (lookup && part != "." && part != ".." && !Exists(path) &&
        FindIgnoringCase(dir, part, found))
      path = dir + found;
    dir = path + "/";
  }
  if (trailing && !path.empty() && path.back() != '/') path += '/';
  return path;
}

}  // namespace

std::string ResolveDosPath(std::string_view dosName) { return DosPath(dosName, true); }

int FileOpenReadNative(TextFile& f, const std::string& path) {
  return OpenCommon(f, path, O_RDONLY, true);
}

int FileOpenRead(TextFile& f, const Text& dosName) {
  // A name that opens as written is what the lookup would give too (every part of it
  // exists as written): only a name that is not there is looked up by case, so that the
  // usual open costs no system call before it.
  const std::string written = DosPath(dosName.View(), false);
  const int err = FileOpenReadNative(f, written);
  if (err != kDosFileNotFound && err != kDosPathNotFound) return Noted(err, written, true);
  const std::string resolved = ResolveDosPath(dosName.View());
  if (resolved == written) return Noted(err, written, true);
  return Noted(FileOpenReadNative(f, resolved), resolved, true);
}

int FileCreateNative(TextFile& f, const std::string& path, bool exclusive) {
  return OpenCommon(f, path, O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC), false);
}

int FileCreate(TextFile& f, const Text& dosName) {
  return FileCreateNative(f, ResolveDosPath(dosName.View()), false);
}

int FileClose(TextFile& f) {
  if (f.fd < 0) return kDosFileNotOpen;
  int err = f.output ? Flush(f) : kDosOk;
  if (close(f.fd) != 0 && err == kDosOk && errno != EINTR) err = DosErrorFromErrno(errno, f.path);
  Noted(err, f.path, false);
  if (f.cap == kBufSize)
    GiveBackBuffer(f.buf);
  else
    std::free(f.buf);
  f = TextFile{};
  return err;
}

int FileReadByte(TextFile& f, uint8_t& c, bool& ok) {
  ok = false;
  if (f.fd < 0) return kDosFileNotOpen;
  if (!f.input) return kDosNotOpenForInput;
  int err;
  if (!FillBuffer(f, err)) return err;
  c = static_cast<uint8_t>(f.buf[f.pos++]);
  ok = true;
  return kDosOk;
}

bool FileEof(TextFile& f) {
  if (f.fd < 0 || !f.input) return true;
  int err;
  if (!FillBuffer(f, err)) return true;
  return static_cast<uint8_t>(f.buf[f.pos]) == kCtrlZ;
}

namespace {

// Reads one line into `line` (or drops it when `line` is null).
int ReadLineInto(TextFile& f, Text* line) {
  if (f.fd < 0) return kDosFileNotOpen;
  if (!f.input) return kDosNotOpenForInput;
  if (line) line->len = 0;
  int err;
  for (;;) {
    if (!FillBuffer(f, err)) return err;
    uint8_t c = static_cast<uint8_t>(f.buf[f.pos]);
    if (c == kCtrlZ) return kDosOk;
    ++f.pos;
    if (c == '\n') return kDosOk;
    if (c == '\r') {
      if (!FillBuffer(f, err)) return err;
      if (f.buf[f.pos] == '\n') ++f.pos;
      return kDosOk;
    }
    if (line) line->Append(c);
  }
}

}  // namespace

int FileReadLine(TextFile& f, Text& line) { return Noted(ReadLineInto(f, &line), f.path, false); }
int FileSkipLine(TextFile& f) { return Noted(ReadLineInto(f, nullptr), f.path, false); }

int FileReadInt(TextFile& f, int32_t& value) {
  value = 0;
  if (f.fd < 0) return kDosFileNotOpen;
  if (!f.input) return kDosNotOpenForInput;
  int err;
  for (;;) {
    if (!FillBuffer(f, err)) return err;
    uint8_t c = static_cast<uint8_t>(f.buf[f.pos]);
    if (c == kCtrlZ || c > 32) break;
    ++f.pos;
  }
  char word[32];
  size_t n = 0;
  while (n < sizeof word) {
    if (!FillBuffer(f, err)) {
      if (err) return err;
      break;
    }
    uint8_t c = static_cast<uint8_t>(f.buf[f.pos]);
    if (c <= 32) break;
    word[n++] = static_cast<char>(c);
    ++f.pos;
  }
  if (n == 0) return kDosOk;
  ParsedInt p = ParseInt(std::string_view(word, n));
  if (!p.Ok()) return Noted(kDosInvalidNumber, f.path, false);
  value = p.value;
  return kDosOk;
}

int FileWrite(TextFile& f, std::string_view data) {
  if (f.fd < 0) return kDosFileNotOpen;
  if (!f.output) return kDosNotOpenForOutput;
  for (char c : data) {
    if (f.outLen == f.cap) {
      int err = Flush(f);
      if (err) return err;
    }
    f.buf[f.outLen++] = c;
  }
  return kDosOk;
}

int FileWriteLine(TextFile& f, std::string_view line) {
  int err = FileWrite(f, line);
  return Noted(err ? err : FileWrite(f, "\r\n"), f.path, false);
}

int FileSync(TextFile& f) {
  if (f.fd < 0) return kDosFileNotOpen;
  int err = f.output ? Flush(f) : kDosOk;
  if (err) return err;
  if (fsync(f.fd) != 0 && errno != EINVAL && errno != EROFS) {
    int e = errno;
    return e == ENOSPC || e == EDQUOT ? kDosDiskFull : DosErrorFromErrno(e, f.path);
  }
  return kDosOk;
}

namespace {

void SplitWhere(std::string path, std::string& name, std::string& dir) {
  if (path.empty() || path[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) path = std::string(cwd) + "/" + path;
  }
  const size_t slash = path.rfind('/');
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string FileWhere(const TextFile& f) {
  std::string name, dir;
  SplitWhere(f.path, name, dir);
  return name + " in " + dir;
}

std::string FileFailureText(int dosError) {
  if (gFailure.error != dosError || gFailure.path.empty()) return {};
  std::string name, dir;
  SplitWhere(gFailure.path, name, dir);
  switch (dosError) {
    case kDosFileNotFound:
      if (gFailure.opening) return name + " not found in " + dir;
      break;
    case kDosPathNotFound:
      if (gFailure.opening)
        return name + " not looked for: the directory " + dir + " does not exist";
      break;
    case kDosAccessDenied:
      if (gFailure.opening)
        return name + " in " + dir + " cannot be opened (access denied, or not a regular file)";
      break;
    case kDosInvalidNumber:
      return name + " in " + dir + ": its first word is not a number";
    case kDosDiskFull:
      return name + " in " + dir + ": the disk is full";
    default:
      break;
  }
  return name + " in " + dir + ": DOS error " + std::to_string(dosError);
}

void IoCheck(int dosError) {
  if (dosError != kDosOk) RunError(dosError);
}

int FileRenameNative(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return DosErrorFromErrno(errno, to);
  size_t slash = to.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : to.substr(0, slash));
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return kDosOk;
}

int FileRemoveNative(const std::string& path) {
  if (unlink(path.c_str()) != 0) return DosErrorFromErrno(errno, path);
  return kDosOk;
}

void FileCopyMode(TextFile& f, const std::string& path) {
  struct stat st;
  if (f.fd >= 0 && stat(path.c_str(), &st) == 0) fchmod(f.fd, st.st_mode & 07777);
}
