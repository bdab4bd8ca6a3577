// Writing the setup program's two files without breaking what the sysop arranged around
// them: a symbolic link stays a link and its target gets the new contents, owner, group
// and mode stay, hard links stay joined, and a directory the sysop may not write still
// works as long as the files are writable. Where it is safe, the new contents go to
// temporaries beside the files and are renamed over them, both files as one step that a
// kill cannot split (the next run completes or undoes it); otherwise a file is written in
// place, the new contents over the old and then cut to their length.
#pragma once

#include <string>

// Holds the files against other runs of the program while they are read and written.
struct SetupLock {
  int fds[2] = {-1, -1};
};

// Blocks until no other run holds the files (`config`, `level`: the paths as found).
// Returns false when a signal broke the wait; nothing is held then.
bool SetupLockFiles(SetupLock& lock, const std::string& config, const std::string& level);
void SetupUnlockFiles(SetupLock& lock);

// Under the lock: finishes a replacement that a killed run had committed, or removes what
// it left before committing, and removes this program's stale temporaries.
void SetupRecover(const std::string& config, const std::string& level);

// Under the lock: gives both files their new contents. Returns a DOS error number, 0 on
// success; when it fails, a file that was to be renamed over keeps its old contents.
int SetupReplace(const std::string& config, const std::string& configData,
                 const std::string& level, const std::string& levelData);
