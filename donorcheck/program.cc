#include "donorcheck/program.h"

#include "door/display.h"
#include "door/keys.h"
#include "door/output.h"
#include "door/session.h"
#include "door/sessionlog.h"
#include "door/startup.h"
#include "platform/pc/console.h"
#include "platform/pc/exit.h"
#include "platform/pc/files.h"
#include "platform/pc/host.h"
#include "platform/pc/ownfile.h"

#include <string>
#include <string_view>

namespace {

// The highest security level that counts as non-donating, from the level file.
int16_t nonDonorLevel = 0;
// Process-wide, since an empty level file stays open until the program ends.
TextFile levelFile;

// The prompts' wait: thousands of passes after every wake-up, so the pass is built in one
// piece here (the checks of KeyWaiting, the driver's status request and the keyboard's
// look inlined); what is rare in it stays out of line.
__attribute__((noinline, flatten)) void WaitForKey() { WaitForKeyPress(); }

// A name as the comparison with donors.txt sees it: blanks around it gone, letters in
// capitals. Any length: a listed name matches only the whole of a caller's name.
std::string DonorKey(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::string key(v);
  for (char& c : key)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return key;
}

// Far above a real board's list, read in milliseconds: a larger one is not used, so that
// no list holds the caller's answer or a stop request.
constexpr size_t kDonorListMost = 1024 * 1024;

}  // namespace

// The screens below are kept out of DonorCheckMain: inlined, their texts' temporaries
// (255 bytes each) made its frame 7 KB, stack pages a waiting door keeps dirty for hours.
__attribute__((noinline)) bool OnDonorList(const Text& fullName, const Text& alias) {
  // Optional: a board that cannot give donors a level of their own (one that writes a
  // few fixed levels) names them here instead. A missing list is no list; one the door
  // may not trust or cannot read is none either, and the sysop is told.
  const std::string path = ResolveDosPath("DONORS.TXT");
  std::string list, why;
  if (!OwnFileRead(path, kDonorListMost, list, why, HostDisplayProgress)) {
    if (!why.empty()) HostSysopProblem(path + " " + why + ": the list of donors is not used");
    return false;
  }
  // The real name or the alias (DOOR32.SYS gives both; the board's log-in name is one the
  // sysop sees too).
  const std::string wanted = DonorKey(fullName.View());
  const std::string wantedAlias = DonorKey(alias.View());
  // Lines end with CR, LF or both; a byte-order mark before the first is no part of it.
  size_t at = list.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  while (at < list.size()) {
    size_t end = list.find_first_of("\r\n", at);
    if (end == std::string::npos) end = list.size();
    const std::string name = DonorKey(std::string_view(list).substr(at, end - at));
    if (!name.empty() && (name == wanted || name == wantedAlias)) return true;
    at = end + 1;
  }
  return false;
}

__attribute__((noinline)) void ShowBanner() {
  DoorWriteRainbow("Loading \"The Kelvane\" Version 1.0 By Pellwright");
  DoorWriteLn(Text());
  DoorWriteRainbow("Call Pellwright's Hideaway BBS at: (555) 555-0142");
  DoorWriteLn(Text());
  DoorWriteRainbow("                               or: (555) 555-0187");
  DoorWriteLn(Text());
  DoorWriteRainbow("Press A Key!");
  WaitForKey();
}

__attribute__((noinline)) void ShowDonorThanks() {
  DoorClearScreen();
  DoorWriteRainbow("Your A Registered User!!!!!!!!!!!!!");
  DoorWriteLn(Text());
  DoorWriteRainbow("THANKS!!!! WE LOVE YOU!!!!!");
  DoorWriteLn(Text());
  DoorWriteRainbow("Press A Key For " + Session.bbsName);
  WaitForKey();
}

__attribute__((noinline)) void ShowNonDonorAppeal() {
  DoorWriteRainbow(Session.userFirstName + ", Your an unregistered member!");
  Delay(2000);
  DoorWriteLn(Text());
  DoorWriteRainbow("It Costs Alot To Run A BBS!");
  Delay(2000);
  DoorWriteLn(Text());
  DoorWriteRainbow("Please Help In The Costs By Donating!");
  Delay(2000);
  DoorWriteLn(Text());
  DoorWriteRainbow("Pauseing To Reflect On Registering To " + Session.bbsName);
  DoorWriteLn(Text());
  for (int i = 0; i < 80; ++i) {
    DoorWriteRainbow("*");
    Delay(150);
  }
}

// The screen file's display loop, in a frame of its own for the same reason.
__attribute__((noinline)) void ShowNonDonorScreen() { DisplayFile("UNREG.ANS", false); }

__attribute__((noinline)) void ShowRegisterPrompt() {
  for (int i = 0; i < 3; ++i) DoorWriteLn(Text());
  DoorWriteRainbow("Please Register...Press A Key To Goto BBS");
  WaitForKey();
}

void DonorCheckMain() {
  DoorProgramStart();
  nonDonorLevel = 0;
  Session.configFileName = "KELVANE.CFG";
  DoorOpen();
  DoorClearScreen();
  ShowBanner();

  IoCheck(FileOpenRead(levelFile, "LEVEL.CFG"));
  // An empty level file holds no level: no decision, and the file stays open to the end.
  if (FileEof(levelFile)) ProgramHalt(0);
  int32_t level = 0;
  IoCheck(FileReadInt(levelFile, level));
  IoCheck(FileSkipLine(levelFile));
  IoCheck(FileClose(levelFile));
  nonDonorLevel = static_cast<int16_t>(static_cast<uint16_t>(level));

  const bool above = static_cast<int32_t>(Session.securityLevel) > nonDonorLevel;
  const std::string levels = "level " + std::to_string(Session.securityLevel) +
                             (above ? " above " : " not above ") + std::to_string(nonDonorLevel);
  // The level decides first: the list only adds donors, so a donor's level answers the
  // key without a look for it.
  if (above) {
    SessionDecided(SessionDecision::kDonor, levels);
    ShowDonorThanks();
  } else if (OnDonorList(Session.userFullName, Session.userAlias)) {
    SessionDecided(SessionDecision::kDonor, "donors.txt");
    ShowDonorThanks();
  } else {
    SessionDecided(SessionDecision::kNonDonor, levels);
    ShowNonDonorScreen();
    ShowNonDonorAppeal();
    ShowRegisterPrompt();
  }
  ProgramHalt(0);
}
