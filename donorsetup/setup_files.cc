#include "donorsetup/setup_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/pc/files.h"

namespace {

// Temporaries sit beside the file they replace (a rename cannot cross file systems): the
// new contents are written to "NAME.donorsetup-new" and, once both files' are whole,
// renamed to "NAME.donorsetup-ready". The configuration file's ready temporary is the
// commit: from then on the replacement is finished, by this run or by the next.
constexpr char kNewSuffix[] = ".donorsetup-new";
constexpr char kReadySuffix[] = ".donorsetup-ready";

// The file a path names, symbolic links followed; the path itself when that fails (the
// error then shows where the file is used).
std::string Target(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf)) return buf;
  return path;
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool IsRegularEntry(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void RemoveIfRegular(const std::string& path) {
  if (IsRegularEntry(path)) unlink(path.c_str());
}

void SyncDir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// Earlier versions of the program wrote "NAME.new" followed by their process number
// beside the name as found, and a kill left it there.
void RemoveEarlierTemporaries(const std::string& path) {
  const std::string dir = DirOf(path);
  const size_t slash = path.rfind('/');
  const std::string prefix =
      (slash == std::string::npos ? path : path.substr(slash + 1)) + ".new";
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    bool digits = true;
    for (char c : name.substr(prefix.size())) digits = digits && c >= '0' && c <= '9';
    if (digits) RemoveIfRegular(dir + "/" + std::string(name));
  }
  closedir(d);
}

int ErrorOf(int err, const std::string& path) {
  return err == ENOSPC || err == EDQUOT || err == EFBIG ? kDosDiskFull
                                                        : DosErrorFromErrno(err, path);
}

int WriteAndSync(int fd, const std::string& data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 ? ErrorOf(errno, path) : kDosDiskFull;
    }
  }
  if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS) return ErrorOf(errno, path);
  return kDosOk;
}

// For a file that cannot be renamed over safely: the new contents over the old in one
// write, then the file cut to their length, so that a kill leaves the old lines or the new
// ones (with, at worst, the old file's tail after them, which the door never reads), never
// an empty file.
int WriteInPlace(const std::string& real, const std::string& data) {
  // Not truncated on opening: only a regular file is written.
  int fd = open(real.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return DosErrorFromErrno(errno, real);
  struct stat st;
  int err = kDosOk;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) err = kDosAccessDenied;
  size_t done = 0;
  while (!err && done < data.size()) {
    ssize_t n = pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n > 0)
      done += static_cast<size_t>(n);
    else if (n < 0 && errno == EINTR)
      continue;
    else
      err = n < 0 ? ErrorOf(errno, real) : kDosDiskFull;
  }
  if (!err && ftruncate(fd, static_cast<off_t>(data.size())) != 0) err = ErrorOf(errno, real);
  if (!err && fsync(fd) != 0 && errno != EINVAL && errno != EROFS) err = ErrorOf(errno, real);
  if (close(fd) != 0 && !err && errno != EINTR) err = ErrorOf(errno, real);
  return err;
}

struct Plan {
  std::string real;  // the file that gets the contents
  bool atomic = false;
  std::string temp;  // the whole new contents, when atomic
};

bool HasAccessList(const std::string& path) {
  return getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0;
}

// Decides how the file is replaced and, for a rename, writes its temporary with the old
// file's owner, group and mode. Anything that a rename would lose or cannot keep means
// writing in place: other hard links, an access list, a file the sysop made read-only
// (the write then fails, as it always did), a directory that is not writable, an owner
// or group this user cannot give.
int Prepare(const std::string& path, const std::string& data, Plan& p) {
  p.real = Target(path);
  struct stat st;
  if (stat(p.real.c_str(), &st) != 0) return DosErrorFromErrno(errno, p.real);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || HasAccessList(p.real) ||
      faccessat(AT_FDCWD, p.real.c_str(), W_OK, AT_EACCESS) != 0)
    return kDosOk;
  const std::string temp = p.real + kNewSuffix;
  unlink(temp.c_str());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM || errno == EROFS) return kDosOk;
    return ErrorOf(errno, temp);
  }
  struct stat ts;
  bool keep = fstat(fd, &ts) == 0;
  if (keep && (ts.st_uid != st.st_uid || ts.st_gid != st.st_gid))
    keep = fchown(fd, st.st_uid, st.st_gid) == 0;
  // After the owner: changing it clears the set-id bits.
  if (keep) keep = fchmod(fd, st.st_mode & 07777) == 0;
  int err = keep ? WriteAndSync(fd, data, temp) : kDosOk;
  if (close(fd) != 0 && keep && !err && errno != EINTR) err = ErrorOf(errno, temp);
  if (!keep || err) {
    unlink(temp.c_str());
    return err;
  }
  p.atomic = true;
  p.temp = temp;
  return kDosOk;
}

int Rename(const std::string& from, const std::string& to) {
  return rename(from.c_str(), to.c_str()) == 0 ? kDosOk : DosErrorFromErrno(errno, to);
}

void SyncDirs(const Plan& a, const Plan& b) {
  SyncDir(DirOf(a.real));
  if (DirOf(b.real) != DirOf(a.real)) SyncDir(DirOf(b.real));
}

// Opens the file for its lock: for reading, or for writing when it may only be written.
int OpenForLock(const std::string& real) {
  int fd = open(real.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = open(real.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  return fd;
}

bool SameFile(int fd, const std::string& path) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// Locks the file the path names. A run that held it may have renamed a new file over it
// meanwhile; the lock is then taken again on the file that is there now. A file that
// cannot be opened or locked is left unlocked: writing it reports the error.
bool LockOne(const std::string& path, int& out) {
  out = -1;
  for (;;) {
    int fd = OpenForLock(Target(path));
    if (fd < 0) return true;
    if (flock(fd, LOCK_EX) != 0) {
      const int e = errno;
      close(fd);
      return e != EINTR;
    }
    if (SameFile(fd, Target(path))) {
      out = fd;
      return true;
    }
    close(fd);
  }
}

}  // namespace

bool SetupLockFiles(SetupLock& lock, const std::string& config, const std::string& level) {
  lock = SetupLock{};
  if (!LockOne(config, lock.fds[0])) return false;
  // A level file that is the configuration file itself is held already (a second lock
  // of the same file would wait for this run).
  if (lock.fds[0] >= 0 && SameFile(lock.fds[0], Target(level))) return true;
  if (!LockOne(level, lock.fds[1])) {
    SetupUnlockFiles(lock);
    return false;
  }
  return true;
}

void SetupUnlockFiles(SetupLock& lock) {
  for (int& fd : lock.fds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

void SetupRecover(const std::string& config, const std::string& level) {
  const std::string k = Target(config), l = Target(level);
  if (IsRegularEntry(k + kReadySuffix)) {
    // Committed: both new files were whole; finish moving them in.
    if (IsRegularEntry(l + kReadySuffix)) rename((l + kReadySuffix).c_str(), l.c_str());
    rename((k + kReadySuffix).c_str(), k.c_str());
    SyncDir(DirOf(k));
    SyncDir(DirOf(l));
  } else {
    RemoveIfRegular(l + kReadySuffix);
  }
  RemoveIfRegular(k + kNewSuffix);
  RemoveIfRegular(l + kNewSuffix);
  RemoveEarlierTemporaries(config);
  RemoveEarlierTemporaries(level);
}

int SetupReplace(const std::string& config, const std::string& configData,
                 const std::string& level, const std::string& levelData) {
  Plan k, l;
  int err = Prepare(config, configData, k);
  if (!err) err = Prepare(level, levelData, l);
  if (err) {
    if (k.atomic) unlink(k.temp.c_str());
    return err;
  }
  if (k.atomic && l.atomic) {
    const std::string kReady = k.real + kReadySuffix, lReady = l.real + kReadySuffix;
    err = Rename(l.temp, lReady);
    if (!err) err = Rename(k.temp, kReady);  // the commit
    if (err) {
      unlink(k.temp.c_str());
      unlink(l.temp.c_str());
      unlink(lReady.c_str());
      return err;
    }
    SyncDirs(k, l);
    err = Rename(lReady, l.real);
    if (!err) err = Rename(kReady, k.real);
    SyncDirs(k, l);
    return err;
  }
  // One file at least is written in place: no common step for both, each file in turn
  // (the configuration file first, as the setup program always wrote them).
  for (Plan* p : {&k, &l}) {
    int e = p->atomic ? Rename(p->temp, p->real) : WriteInPlace(p->real, p == &k ? configData : levelData);
    if (e && !err) err = e;
    if (err) break;
  }
  if (k.atomic) unlink(k.temp.c_str());
  if (l.atomic) unlink(l.temp.c_str());
  SyncDirs(k, l);
  return err;
}
