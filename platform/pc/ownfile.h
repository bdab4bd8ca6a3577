// The door's own files on Linux (its settings, its list of donors, its log), opened only
// when they are what they claim to be: a door directory is often shared with other
// accounts, and whoever may write it could put a link or a file of his own in their
// place. A file is trusted when it is a regular file of one link, not reached through a
// symbolic link, owned by the door's user, root or the owner of the door's directory
// (the working directory). The files of the PC door's design keep the design's rules.
#pragma once

#include <string>

// Opens `path` with `flags` (O_RDONLY, or O_WRONLY | O_APPEND, with O_CREAT to make a
// missing one with mode 0640 at most). Returns the descriptor, or -1 with `why` saying
// why for the sysop ("is a symbolic link", "is a FIFO, not a regular file", ...); a
// missing file that is not to be made gives -1 and an empty `why`. Never waits.
// `untrusted`, when given, tells a file refused by the rules above from one that could
// not be opened.
int OwnFileOpen(const std::string& path, int flags, std::string& why, bool* untrusted = nullptr);

// Why a file opened as above is not one to take settings from: users other than its owner
// may write it (group or others), so that a group member could point the log at any file
// of the door's user. "" when only its owner may. The fix is said with it.
std::string OwnFileOthersMayWrite(int fd);

// What the sysop should know of the door's directory when users other than its owner
// may write it (group or others, without the sticky bit), with the fix; "" otherwise.
std::string OwnDirectoryNote();

// Reads the whole of a file opened as OwnFileOpen opens it, when it holds at most `most`
// bytes; `progress` runs between blocks (a stop request or a hang-up may end the door
// there). False with `why` as OwnFileOpen gives it, or "is larger than ..."; false with
// an empty `why` when the file is missing.
bool OwnFileRead(const std::string& path, size_t most, std::string& data, std::string& why,
                 void (*progress)());
