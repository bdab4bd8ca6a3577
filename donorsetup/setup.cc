#include "donorsetup/setup.h"

#include <unistd.h>

#include <string>

#include "platform/exit.h"
#include "platform/files.h"
#include "platform/stdio.h"

namespace {

// Both files must exist before anything is asked; returns the existing file's path.
std::string RequireFile(const Text& name) {
  TextFile f;
  IoCheck(FileOpenRead(f, name));
  std::string path = f.path;
  IoCheck(FileClose(f));
  return path;
}

Text Ask(const char* prompt) {
  StdWrite(prompt);
  Text answer;
  StdReadLine(answer);
  return answer;
}

// Replaces the file at `path` with `lines`, each ended by CR LF: a temporary file beside
// it is written, flushed to the disk and renamed over the old one, so that a full disk or
// a kill leaves the old file whole instead of a cut one.
void ReplaceFile(const std::string& path, const Text* lines, int count) {
  std::string temp = path + ".new" + std::to_string(getpid());
  TextFile f;
  int err = FileCreateNative(f, temp, true);
  if (err) RunError(err);
  FileCopyMode(f, path);
  for (int i = 0; i < count && !err; ++i) err = FileWriteLine(f, lines[i].View());
  if (!err) err = FileSync(f);
  int closeErr = FileClose(f);
  if (!err) err = closeErr;
  if (!err) err = FileRenameNative(temp, path);
  if (err) {
    FileRemoveNative(temp);
    RunError(err);
  }
}

}  // namespace

void DonorSetupMain() {
  std::string configPath = RequireFile("KELVANE.CFG");
  std::string levelPath = RequireFile("LEVEL.CFG");

  Text bbsName = Ask("BBS Name:");
  Text sysopName = Ask("Sysop Name:");
  Text lockedRate = Ask("Locked Baud Rate 0 If You Do Not Lock Your Ports:");
  Text level = Ask("What Level Is Your Highest NOT DONATING ACCESS!:");

  const Text config[] = {bbsName, sysopName, Text("DOOR.SYS"), lockedRate};
  ReplaceFile(configPath, config, 4);
  ReplaceFile(levelPath, &level, 1);
  ProgramHalt(0);
}
