// Files the DOS way on a Linux file system: DOS names (backslashes, any letter case)
// found case-insensitively, DOS error numbers, buffered text files read by the shared
// line and integer rules, and lines written with CR LF.
#pragma once

#include <cstdint>
#include <string>

#include "platform/pc/text.h"

// DOS error numbers used by the I/O-failure rule.
enum DosError : int {
  kDosOk = 0,
  kDosFileNotFound = 2,
  kDosPathNotFound = 3,
  kDosTooManyOpenFiles = 4,
  kDosAccessDenied = 5,
  kDosInvalidHandle = 6,
  kDosNotEnoughMemory = 8,
  kDosDiskFull = 101,
  kDosFileNotOpen = 103,
  kDosNotOpenForInput = 104,
  kDosNotOpenForOutput = 105,
  kDosInvalidNumber = 106,
  kDosWriteFault = 29,
  kDosReadFault = 30,
};

// Maps an errno value to the DOS error number that a DOS program would have seen.
// `path` lets ENOENT tell a missing file (2) from a missing directory (3).
int DosErrorFromErrno(int err, const std::string& path);

// Turns a DOS-style name into a Linux path: "\" separates components like "/", and a
// component that does not exist as written is matched without regard to letter case.
// Components that match nothing stay as written.
std::string ResolveDosPath(std::string_view dosName);

struct TextFile {
  int fd = -1;
  bool input = false;
  bool output = false;
  std::string path;  // resolved Linux path, for error reports and replacing files
  // Input buffer: data[pos, end) not yet consumed.
  char* buf = nullptr;
  size_t cap = 0;  // its size
  size_t pos = 0;
  size_t end = 0;
  bool atEof = false;  // the descriptor has no more data
  size_t outLen = 0;   // pending output bytes in buf
};

// Each returns a DOS error number, 0 on success. None waits in the open. A directory,
// and for reading anything but a regular file (a FIFO, a device), count as access denied.
int FileOpenRead(TextFile& f, const Text& dosName);
int FileOpenReadNative(TextFile& f, const std::string& path);
// Creates or truncates for writing.
int FileCreate(TextFile& f, const Text& dosName);
int FileCreateNative(TextFile& f, const std::string& path, bool exclusive);
int FileClose(TextFile& f);

// Shared line-reading rule: up to CR, LF or Ctrl-Z; at most 255 characters kept, the rest
// of the line skipped; CR, CR LF or LF consumed; Ctrl-Z never consumed; at the end of the
// data the line is empty and there is no error.
int FileReadLine(TextFile& f, Text& line);
// Skips the rest of the current line (a read into nowhere).
int FileSkipLine(TextFile& f);
// True when no character is left or the next one is Ctrl-Z. Read errors count as end.
bool FileEof(TextFile& f);
// Next byte; `ok` false at the physical end of the file.
int FileReadByte(TextFile& f, uint8_t& c, bool& ok);
// Shared integer-reading rule: skip codes <= 32 (stopping at Ctrl-Z), collect up to 32
// characters above 32, convert as ParseInt does. Nothing collected gives 0 and no error;
// a failed conversion gives 0 and error 106.
int FileReadInt(TextFile& f, int32_t& value);

int FileWrite(TextFile& f, std::string_view data);
int FileWriteLine(TextFile& f, std::string_view line);  // adds CR LF
// Pushes buffered output to the file and to the disk (fsync).
int FileSync(TextFile& f);

// Moves `from` over `to` in one step (the old file or the whole new one, never a cut one),
// and makes the rename itself durable.
int FileRenameNative(const std::string& from, const std::string& to);
int FileRemoveNative(const std::string& path);
// Gives `f`, open for writing, the permission bits of the file at `path`, if it exists.
void FileCopyMode(TextFile& f, const std::string& path);

// The shared I/O-failure rule: a non-zero error ends the program with a runtime error.
void IoCheck(int dosError);

// The last failure of an open, read, write or close, said for the sysop's log with the
// file and the directory looked in ("LEVEL.CFG not found in /srv/door"); empty when the
// last failure had another error number than `dosError`.
std::string FileFailureText(int dosError);
// "NAME in DIR" for an open file, the directory made absolute.
std::string FileWhere(const TextFile& f);
