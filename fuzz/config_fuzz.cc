// LoadDoorConfig and ParseCommandLine on a configuration file and a command tail from the
// input, checked against the reference rules: which runs end with exit code 1, and every
// field a run that goes on is left with.
//
// Input: byte 0 = length of the command tail (mod 48), the tail, then the file's bytes.
#include <vector>

#include "door/config.h"
#include "fuzz/door.h"
#include "platform/pc/text.h"

namespace {

// Runs inside the simulated machine as the body given to RunDoor. Node 1 is set first because a
// tail without /N leaves the number alone, and Expected starts from the same 1. The name is upper
// case while the input is written as kelvane.cfg, so on a case-sensitive file system the load also
// depends on a lookup that ignores case.
void LoadConfig() {
  Session.configFileName = "KELVANE.CFG";
  Session.nodeNumber = 1;
  LoadDoorConfig();
}

// The defaults describe a run without switches: no drop-file path and node 1. When valid is false
// the other fields are not compared.
struct Expected {
  bool valid;
  std::string bbs, first, last, path;
  uint8_t type = 0, node = 1;
  int32_t rate = 0;
};

Expected Reference(std::string_view file, std::string_view tail) {
  fuzz::RefReader rd{file};
  std::string line[4];
  for (auto& l : line) l = rd.ReadLine();
  Expected e;
  const std::string type = fuzz::RefUpper(line[2]);
  // The whole line must match apart from case, so a trailing blank already makes the type 0, which
  // is invalid.
  e.type = type == "LOCAL"         ? 1
           : type == "DOOR.SYS"    ? 2
           : type == "DORINFO.DEF" ? 3
           : type == "DOOR32.SYS"  ? 4
                                   : 0;
  static const char* kRates[] = {"0", "2400", "4800", "9600", "19200", "38400", "57600", "115200"};
  // A separate flag is needed because "0" is an accepted rate and leaves e.rate at 0, just like no
  // match.
  bool rateOk = false;
  for (const char* r : kRates)
    if (line[3] == r) {
      rateOk = true;
      e.rate = std::atoi(r);
    }
  // Decided before the switches are applied, so /L changes the type of a valid file but does not
  // rescue a bad type line.
  e.valid = e.type != 0 && rateOk;
  e.bbs = line[0];
  size_t space = line[1].find(' ');
  e.first = line[1].substr(0, space);
  // Without a blank, space is npos and npos + 1 wraps to 0, which would copy the whole line into
  // the last name. "A B C" splits into "A" and "B C".
  e.last = space == std::string::npos ? "" : line[1].substr(space + 1);

  // Words split at every code of 32 or below; switches by their upper-cased letter.
  std::vector<std::string> words;
  std::string w;
  // Unsigned, so that codes from 128 up belong to words instead of comparing as negative and
  // splitting them.
  for (unsigned char c : tail) {
    if (c <= 32) {
      if (!w.empty()) words.push_back(w);
      w.clear();
    } else {
      w += static_cast<char>(c);
    }
  }
  // The last word has no separator behind it to push it.
  if (!w.empty()) words.push_back(w);
  for (const std::string& word : words) {
    std::string p = fuzz::RefUpper(word);
    if (p.size() < 2 || p[0] != '/') continue;
    std::string value = p.substr(2);
    // The word is already upper-cased, so "/Dc:\bbs" gives "C:\BBS\", and a bare "/D" gives "\".
    // The empty test must come first because back() needs a character.
    if (p[1] == 'D') e.path = value.empty() || value.back() != '\\' ? value + "\\" : value;
    if (p[1] == 'L') e.type = 1;
    // Only the low eight bits are kept, so /N258 gives node 2. With repeated switches the last one
    // wins.
    if (p[1] == 'N') e.node = static_cast<uint8_t>(fuzz::RefParseInt(value).value);
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::EnterScratchDir();
  if (size < 1) return 0;
  size_t tailLen = data[0] % 48;
  if (size < 1 + tailLen) return 0;
  std::string_view tail(reinterpret_cast<const char*>(data + 1), tailLen);
  std::string_view file(reinterpret_cast<const char*>(data + 1 + tailLen), size - 1 - tailLen);
  fuzz::WriteFileOrDie("kelvane.cfg", file);

  sim::Machine m;
  m.args = std::string(tail);
  fuzz::DoorRun run = fuzz::RunDoor<LoadConfig>(m);
  Expected e = Reference(file, tail);

  FUZZ_CHECK(!run.result.stalled, "the run stalled");
  // Once the exit is confirmed, the session fields are left unchecked, since the load did not run
  // to its end.
  if (!e.valid) {
    FUZZ_CHECK(!run.returned && run.result.exitCode == 1,
               "an invalid type or rate gave exit code %d (returned %d)", run.result.exitCode,
               run.returned);
    FUZZ_CHECK(m.sent.empty(), "a configuration message reached the caller");
    return 0;
  }
  FUZZ_CHECK(run.returned, "a valid file ended the program with exit code %d", run.result.exitCode);
  FUZZ_CHECK(run.leftOpen == 0, "the configuration file stayed open");
  FUZZ_CHECK(Session.bbsName.View() == e.bbs, "board name %s, expected %s",
             fuzz::Show(Session.bbsName.View()).c_str(), fuzz::Show(e.bbs).c_str());
  FUZZ_CHECK(Session.sysopFirstName.View() == e.first && Session.sysopLastName.View() == e.last,
             "sysop name split into %s and %s, expected %s and %s",
             fuzz::Show(Session.sysopFirstName.View()).c_str(),
             fuzz::Show(Session.sysopLastName.View()).c_str(), fuzz::Show(e.first).c_str(),
             fuzz::Show(e.last).c_str());
  FUZZ_CHECK(Session.dropFileType == e.type, "drop-file type %u, expected %u", Session.dropFileType, e.type);
  FUZZ_CHECK(Session.lockedRate == e.rate, "locked rate %d, expected %d", Session.lockedRate, e.rate);
  FUZZ_CHECK(Session.nodeNumber == e.node, "node %u, expected %u", Session.nodeNumber, e.node);
  FUZZ_CHECK(Session.dropFilePath.View() == e.path, "drop-file path %s, expected %s",
             fuzz::Show(Session.dropFilePath.View()).c_str(), fuzz::Show(e.path).c_str());
  return 0;
}
