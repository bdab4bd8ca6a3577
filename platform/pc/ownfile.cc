#include "platform/pc/ownfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* Kind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device (a terminal?)";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a directory";
  return "something else";
}

bool TrustedOwner(uid_t uid) {
  if (uid == 0 || uid == geteuid()) return true;
  struct stat dir;
  return stat(".", &dir) == 0 && uid == dir.st_uid;
}

// Why a file of this kind and owner is not the door's, "" when it is.
std::string Refused(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISREG(st.st_mode)) return std::string("is ") + Kind(st.st_mode) + ", not a regular file";
  // A second name of someone else's file, made where the door looks.
  if (st.st_nlink != 1) return "has " + std::to_string(st.st_nlink) + " links, not one";
  if (!TrustedOwner(st.st_uid))
    return "is owned by uid " + std::to_string(st.st_uid) +
           ", not by the door's user, root or the owner of the door's directory";
  return "";
}

// The permission bits as chmod takes them ("2775").
std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string Because(const char* what, int err) {
  return std::string(what) + " (" + std::strerror(err) + ")";
}

}  // namespace

int OwnFileOpen(const std::string& path, int flags, std::string& why, bool* untrusted) {
  why.clear();
  bool refused = false;
  if (!untrusted) untrusted = &refused;
  *untrusted = false;
  // Never a link at the last step, never a terminal taken as the controlling one, never a
  // wait in open (a FIFO, a device).
  const int base = (flags & ~O_CREAT) | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  // Twice at most: a file made or removed between the look and the open is looked at again.
  for (int pass = 0; pass < 2; ++pass) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        why = Because("cannot be looked at", errno);
        return -1;
      }
      if (!(flags & O_CREAT)) return -1;
      const int fd = open(path.c_str(), base | O_CREAT | O_EXCL, 0640);
      if (fd >= 0) return fd;
      if (errno == EEXIST) continue;
      why = Because("cannot be opened", errno);
      return -1;
    }
    // Before the open: opening a device may already act on it.
    why = Refused(st);
    *untrusted = !why.empty();
    if (*untrusted) return -1;
    const int fd = open(path.c_str(), base);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      *untrusted = errno == ELOOP;
      why = *untrusted ? "is a symbolic link" : Because("cannot be opened", errno);
      return -1;
    }
    // What was opened, which may not be what was looked at.
    if (fstat(fd, &st) != 0) {
      why = Because("cannot be looked at", errno);
    } else {
      why = Refused(st);
      *untrusted = !why.empty();
    }
    if (why.empty()) return fd;
    close(fd);
    return -1;
  }
  why = "changed while it was opened";
  *untrusted = true;
  return -1;
}

std::string OwnFileOthersMayWrite(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Because("cannot be looked at", errno);
  if (!(st.st_mode & (S_IWGRP | S_IWOTH))) return "";
  return "may be written by users other than its owner (mode " + ModeText(st.st_mode) +
         "; `chmod go-w` closes it)";
}

std::string OwnDirectoryNote() {
  struct stat st;
  if (stat(".", &st) != 0 || (st.st_mode & S_ISVTX)) return "";
  const bool group = st.st_mode & S_IWGRP, others = st.st_mode & S_IWOTH;
  if (!group && !others) return "";
  // The C library's own allocation, not a path-sized array: a caller's frame would carry
  // it on every log line, a stack page that every waiting door then keeps.
  char* cwd = getcwd(nullptr, 0);
  const std::string dir = cwd ? cwd : ".";
  std::free(cwd);
  const std::string mode = ModeText(st.st_mode);
  const char* bits = group && others ? "go-w" : group ? "g-w" : "o-w";
  return "the door's directory " + dir + " (mode " + mode +
         ") may be written by users other than its owner: its files there are used only "
         "when they are regular files owned by the door's user, root or the directory's "
         "owner; `chmod " +
         bits + " " + dir + "` (or `chmod +t " + dir + "`) closes it";
}

bool OwnFileRead(const std::string& path, size_t most, std::string& data, std::string& why,
                 void (*progress)()) {
  data.clear();
  const int fd = OwnFileOpen(path, O_RDONLY, why);
  if (fd < 0) return false;
  const std::string tooLarge = "is larger than " + std::to_string(most / 1024) + " KiB";
  struct stat st;
  if (fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_size) > most) {
    close(fd);
    why = tooLarge;
    return false;
  }
  for (;;) {
    constexpr size_t kBlock = 64 * 1024;
    const size_t at = data.size();
    data.resize(at + kBlock);
    const ssize_t n = read(fd, data.data() + at, kBlock);
    data.resize(n > 0 ? at + static_cast<size_t>(n) : at);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = Because("cannot be read", errno);
      break;
    }
    // It grew while it was read.
    if (data.size() > most) {
      why = tooLarge;
      break;
    }
    if (progress) progress();
  }
  close(fd);
  if (why.empty()) return true;
  data.clear();
  return false;
}
