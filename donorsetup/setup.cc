#include "donorsetup/setup.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "donorsetup/setup_files.h"
#include "platform/pc/cmdline.h"
#include "platform/pc/exit.h"
#include "platform/pc/files.h"
#include "platform/process/linux.h"
#include "platform/pc/stdio.h"

namespace {

constexpr char kConfigName[] = "KELVANE.CFG";
constexpr char kLevelName[] = "LEVEL.CFG";

// The drop-file types the door accepts on line 3, compared upper-cased as the door does.
// The setup program shares no code with the door; this list follows the door's.
constexpr const char* kTypes[] = {"LOCAL", "DOOR.SYS", "DORINFO.DEF", "DOOR32.SYS"};
constexpr char kTypeList[] = "LOCAL, DOOR.SYS, DORINFO.DEF and DOOR32.SYS";

// Upper-cases a-z only, as the door does before it compares.
Text Upper(const Text& t) {
  Text u = t;
  for (int i = 0; i < u.len; ++i)
    if (u.s[i] >= 'a' && u.s[i] <= 'z') u.s[i] = static_cast<char>(u.s[i] - 'a' + 'A');
  return u;
}

bool ValidType(const Text& type) {
  const Text upper = Upper(type);
  for (const char* t : kTypes)
    if (upper == t) return true;
  return false;
}

constexpr char kUsage[] =
    "Usage: donorsetup [--type NAME]\n"
    "       donorsetup -h | --help | --version\n"
    "\n"
    "Asks four questions (board name, sysop name, locked port rate, highest level\n"
    "that does not count as donating) and writes the two files the donorcheck door\n"
    "reads. Run it in the door's directory; both files must exist already (an empty\n"
    "file will do). Each answer is one line of standard input, which may be piped in.\n"
    "Answers are written as typed; one the door will not take (a rate it does not\n"
    "accept, a level that is not a number) is named on standard error.\n"
    "\n"
    "Switches:\n"
    "  --type NAME  drop-file type for line 3 of KELVANE.CFG: LOCAL, DOOR.SYS,\n"
    "               DORINFO.DEF or DOOR32.SYS (any case); without it a valid type\n"
    "               already on line 3 is kept, otherwise DOOR.SYS is written\n"
    "\n"
    "Files read and written (found whatever their letter case):\n"
    "  KELVANE.CFG  board name, sysop name, drop-file type, locked rate\n"
    "  LEVEL.CFG    highest security level that does not count as donating\n"
    "\n"
    "Exit status:\n"
    "  0    both files written\n"
    "  1    an invalid --type name (nothing asked)\n"
    "  2    a file is missing (\"Runtime error 002 ...\"; nothing asked)\n"
    "  255  Ctrl-C at a prompt (both files unchanged)\n"
    "  n    another file error (\"Runtime error nnn ...\"): 5 access denied,\n"
    "       101 disk full\n"
    "\n"
    "See donorsetup(1) and donorcheck(1).\n";

// `--type NAME` (or `--type=NAME`) anywhere on the command line; an invalid or missing
// name ends the program before anything is asked. Returns false when the switch is not
// given.
bool TypeSwitch(Text& type) {
  for (int i = 1; i <= ParamCount(); ++i) {
    const Text arg = ParamStr(i);
    const bool joined = arg.View().starts_with("--type=");
    if (!joined && !(arg == "--type")) continue;
    const bool missing = joined ? arg.len == 7 : i + 1 > ParamCount();
    const Text name = joined ? Text(arg.View().substr(7)) : ParamStr(i + 1);
    if (missing || !ValidType(name)) {
      StdWriteError("donorsetup: " +
                    (missing ? std::string("--type needs a drop-file type")
                             : "\"" + name.Str() + "\" is not a drop-file type") +
                    "; valid types are " + kTypeList + ".\n");
      ProgramHalt(1);
    }
    type = Upper(name);
    return true;
  }
  return false;
}

// Both files must exist before anything is asked; returns the existing file's path.
std::string RequireFile(const Text& name) {
  TextFile f;
  IoCheck(FileOpenRead(f, name));
  std::string path = f.path;
  IoCheck(FileClose(f));
  return path;
}

// Line 3 of the existing configuration file when it is a type the door accepts (a sysop's
// DORINFO.DEF survives a re-run), otherwise DOOR.SYS as the setup program always wrote.
Text TypeToWrite(const std::string& configPath) {
  TextFile f;
  Text line;
  bool valid = false;
  if (FileOpenReadNative(f, configPath) == kDosOk) {
    valid = FileSkipLine(f) == kDosOk && FileSkipLine(f) == kDosOk &&
            FileReadLine(f, line) == kDosOk && ValidType(line);
    FileClose(f);
  }
  return valid ? line : Text("DOOR.SYS");
}

void Lock(SetupLock& lock, const std::string& configPath, const std::string& levelPath) {
  while (!SetupLockFiles(lock, configPath, levelPath))
    if (LinuxInterrupted()) ProgramHalt(255);
  if (LinuxInterrupted()) {
    SetupUnlockFiles(lock);
    ProgramHalt(255);
  }
}

Text Ask(const char* prompt) {
  StdWrite(prompt);
  Text answer;
  StdReadLine(answer);
  return answer;
}

// The rates the door accepts on line 4, compared exactly as it compares them.
constexpr const char* kRates[] = {"0", "2400", "4800", "9600", "19200", "38400", "57600", "115200"};

// Answers the door will not take are still written as typed (the sysop may mean to edit
// them), but the sysop hears of each on standard error, where the prompts do not go.
void WarnAboutAnswers(const Text& rate, const Text& level) {
  bool rateOk = false;
  for (const char* r : kRates) rateOk = rateOk || rate == r;
  if (!rateOk)
    StdWriteError("donorsetup: warning: the locked rate \"" + rate.Str() +
                  "\" is not one the door accepts (0, 2400, 4800, 9600, 19200, 38400, 57600, "
                  "115200): it will stop at start-up with exit code 1. Written as typed.\n");
  // The door's reading: blanks and line ends skipped, then the first word, up to 32
  // characters, as a whole number.
  std::string_view v = level.View();
  while (!v.empty() && static_cast<uint8_t>(v.front()) <= 32) v.remove_prefix(1);
  size_t n = 0;
  while (n < v.size() && n < 32 && static_cast<uint8_t>(v[n]) > 32) ++n;
  const ParsedInt p = ParseInt(v.substr(0, n));
  if (n == 0) {
    StdWriteError("donorsetup: warning: no level given: the door reads it as 0, so every "
                  "caller above level 0 is a donor. Written as typed.\n");
  } else if (!p.Ok()) {
    StdWriteError("donorsetup: warning: the level \"" + level.Str() +
                  "\" is not a number: the door will end with runtime error 106. Written as "
                  "typed.\n");
  } else if (p.value < -32768 || p.value > 32767) {
    StdWriteError("donorsetup: warning: the level " + std::to_string(p.value) +
                  " is outside -32768 to 32767: the door keeps its low 16 bits (" +
                  std::to_string(static_cast<int16_t>(static_cast<uint16_t>(p.value))) +
                  "). Written as typed.\n");
  }
}

std::string Lines(std::initializer_list<Text> lines) {
  std::string s;
  for (const Text& t : lines) s += t.Str() + "\r\n";
  return s;
}

}  // namespace

void DonorSetupMain() {
  const Text first = ParamStr(1);
  if (first == "--help" || first == "-h") {
    StdWrite(kUsage);
    ProgramHalt(0);
  }
  if (first == "--version") {
    StdWrite("donorsetup " DOOR_VERSION "\n");
    ProgramHalt(0);
  }
  Text type;
  const bool typeGiven = TypeSwitch(type);

  const std::string configPath = RequireFile(kConfigName);
  const std::string levelPath = RequireFile(kLevelName);

  // What a killed run left behind is dealt with before anything is asked.
  SetupLock lock;
  Lock(lock, configPath, levelPath);
  SetupRecover(configPath, levelPath);
  SetupUnlockFiles(lock);

  Text bbsName = Ask("BBS Name:");
  Text sysopName = Ask("Sysop Name:");
  Text lockedRate = Ask("Locked Baud Rate 0 If You Do Not Lock Your Ports:");
  Text level = Ask("What Level Is Your Highest NOT DONATING ACCESS!:");
  WarnAboutAnswers(lockedRate, level);

  // Concurrent runs take turns from here on, so each leaves both files of its own.
  Lock(lock, configPath, levelPath);
  SetupRecover(configPath, levelPath);
  if (!typeGiven) type = TypeToWrite(configPath);
  int err = SetupReplace(configPath, Lines({bbsName, sysopName, type, lockedRate}), levelPath,
                         Lines({level}));
  SetupUnlockFiles(lock);
  if (err) RunError(err);
  ProgramHalt(0);
}
