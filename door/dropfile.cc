#include "door/dropfile.h"

#include "door/session.h"
#include "door/sessionlog.h"
#include "platform/pc/files.h"
#include "platform/pc/host.h"

namespace {

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// Low 16 bits of the conversion; a text that is not a number gives 0.
uint16_t Low16(std::string_view text) {
  return static_cast<uint16_t>(static_cast<uint32_t>(ParseInt(text).value) & 0xFFFF);
}

// The run of digits at the start of `text` (empty when it starts with something else).
std::string_view LeadingDigits(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && IsDigit(static_cast<uint8_t>(text[n]))) ++n;
  return text.substr(0, n);
}

// One blank in front and every blank at the end go; tabs stay.
std::string_view TrimDorinfoNumber(std::string_view text) {
  if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// DOOR.SYS line 1, "COM1:" or "COM1"; a port of two or more digits ("COM10:") is read
// whole, since cutting it at its second digit would make a remote caller local.
int16_t DoorSysPort(const Text& line) {
  std::string_view rest = line.View();
  rest.remove_prefix(rest.size() < 3 ? rest.size() : 3);
  if (rest.size() >= 2 && IsDigit(static_cast<uint8_t>(rest[0])) &&
      IsDigit(static_cast<uint8_t>(rest[1])))
    return static_cast<int16_t>(Low16(LeadingDigits(rest)));
  // A one-digit port: the character after the digit (the colon) is dropped.
  std::string kept(rest);
  if (kept.size() >= 2) kept.erase(1, 1);
  return static_cast<int16_t>(Low16(kept));
}

// DORINFOn.DEF line 4, "COM1": the digits from the fourth character on; a line too short
// to hold a digit there, or no digit there, gives 0 (a local run).
int16_t DorinfoPort(const Text& line) {
  if (line.len < 4) return 0;
  std::string_view digits = LeadingDigits(line.View().substr(3));
  return static_cast<int16_t>(Low16(digits));
}

// The single character boards put in the name of nodes 10 to 35 (DORINFOA.DEF for 10
// through DORINFOZ.DEF for 35: the node as one base-36 digit); 0 for any other node.
char DorinfoNodeLetter(uint8_t node) {
  if (node < 10 || node > 35) return 0;
  return static_cast<char>('A' + (node - 10));
}

// Lines the drop file being read really had, of those asked for: a file cut short reads
// as empty lines, which the sysop is told of.
int gLinesThere = 0;

void SkipLines(TextFile& f, int count) {
  for (int i = 0; i < count; ++i) {
    if (!FileEof(f)) ++gLinesThere;
    IoCheck(FileSkipLine(f));
  }
}

Text ReadLine(TextFile& f) {
  if (!FileEof(f)) ++gLinesThere;
  Text line;
  IoCheck(FileReadLine(f, line));
  return line;
}

// Before the file is closed.
void NoteMissingLines(const TextFile& f, int read) {
  if (gLinesThere >= read) return;
  HostSysopNote(FileWhere(f) + " has only " + std::to_string(gLinesThere) + " of the " +
                std::to_string(read) + " lines the door reads: the missing ones read as empty");
}

// The caller's name as DOOR.SYS gives it: kept whole, then split at the first blank,
// with every later blank dropped, so the words after the first run together as the last
// name.
void SplitDoorSysName(const Text& name) {
  Session.userFullName = name;
  Session.userFirstName = Text();
  Session.userLastName = Text();
  const Text upper = UpperCaseText(name);
  bool afterSpace = false;
  for (int i = 0; i < upper.len; ++i) {
    if (upper[i] == ' ') {
      afterSpace = true;
    } else if (afterSpace) {
      Session.userLastName.Append(upper[i]);
    } else {
      Session.userFirstName.Append(upper[i]);
    }
  }
}

bool Blank(const Text& text) {
  for (int i = 0; i < text.len; ++i)
    if (text[i] != ' ' && text[i] != '\t') return false;
  return true;
}

// The digits of a whole decimal number once the blanks and tabs around it are gone
// ("57600", " 38400 "); empty when the text is anything else.
std::string_view BareDecimal(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return LeadingDigits(text).size() == text.size() ? text : std::string_view();
}

// Opens `name` in the drop-file directory. A directory and name longer together than a
// text holds would be cut to the name of another file: such a file cannot be opened.
bool OpenDropFile(TextFile& f, const Text& name) {
  gLinesThere = 0;
  if (Session.dropFilePath.len + name.len > Text::kMax) {
    SessionFatalDetail("the /D directory and the name are longer than 255 characters together");
    return false;
  }
  const int err = FileOpenRead(f, Session.dropFilePath + name);
  if (err != kDosOk) SessionFatalDetail(FileFailureText(err));
  return err == kDosOk;
}

}  // namespace

void ReadDoorSys() {
  TextFile f;
  if (!OpenDropFile(f, "DOOR.SYS")) DoorFatal("HEY! DOOR.SYS Can't be opened for input!");

  Session.comPort = DoorSysPort(ReadLine(f));
  Session.localMode = Session.comPort == 0;
  SkipLines(f, 3);

  Session.connectRate = Low16(ReadLine(f).View());
  SkipLines(f, 4);

  SplitDoorSysName(ReadLine(f));
  SkipLines(f, 4);

  Session.securityLevel = Low16(ReadLine(f).View());
  SkipLines(f, 3);

  Session.minutesAllowed = static_cast<int16_t>(Low16(ReadLine(f).View()));

  const Text terminal = ReadLine(f);
  if (terminal == "GR") {
    Session.graphicsMode = 3;
  } else if (terminal == "RIP") {
    Session.graphicsMode = 5;
  } else {
    Session.graphicsMode = 1;
  }
  NoteMissingLines(f, 20);
  IoCheck(FileClose(f));
}

void ReadDorinfo() {
  const Text number = IntToText(Session.nodeNumber);
  TextFile f;
  if (!OpenDropFile(f, "DORINFO" + number + ".DEF")) {
    const char letter = DorinfoNodeLetter(Session.nodeNumber);
    const Text other = "DORINFO" + Text(std::string_view(&letter, 1)) + ".DEF";
    if (letter == 0 || !OpenDropFile(f, other))
      DoorFatal("HEY! DORINFO" + number + ".DEF Can't be opened for input!");
  }

  Session.localMode = false;
  SkipLines(f, 3);

  Session.comPort = DorinfoPort(ReadLine(f));
  if (Session.comPort == 0) Session.localMode = true;

  // "19200 BAUD" or "38400 BAUD,N,8,1": the rate is what stands in front of BAUD, less
  // the one separating character. Boards of today write the rate alone ("57600"); a line
  // without BAUD that is a whole decimal number is that rate.
  const Text rateLine = UpperCaseText(ReadLine(f));
  const size_t baud = rateLine.View().find("BAUD");
  std::string_view rate;
  if (baud != std::string_view::npos && baud >= 2) rate = rateLine.View().substr(0, baud - 1);
  if (!rate.empty() && rate.front() == ' ') rate.remove_prefix(1);
  if (baud == std::string_view::npos) rate = BareDecimal(rateLine.View());
  Session.connectRate = Low16(rate);
  if (rate == "LOCA" || rate == "LOCAL") Session.localMode = true;
  if (Session.connectRate == 0) Session.localMode = true;
  SkipLines(f, 1);

  Session.userFirstName = ReadLine(f);
  Session.userLastName = ReadLine(f);
  SkipLines(f, 1);

  const Text terminal = ReadLine(f);
  uint8_t mode = static_cast<uint8_t>(ParseInt(TrimDorinfoNumber(terminal.View())).value & 0xFF);
  if (mode == 0) {
    mode = 1;
  } else if (mode == 1) {
    mode = 3;
  } else if (mode == 2) {
    mode = 5;
  }
  Session.graphicsMode = mode;

  Session.securityLevel = Low16(TrimDorinfoNumber(ReadLine(f).View()));
  Session.minutesAllowed = static_cast<int16_t>(Low16(TrimDorinfoNumber(ReadLine(f).View())));
  NoteMissingLines(f, 12);
  IoCheck(FileClose(f));

  if (Session.userLastName.Empty()) {
    Session.userFullName = Session.userFirstName;
  } else {
    Session.userFullName = Session.userFirstName + " " + Session.userLastName;
  }
  Session.userFirstName = UpperCaseText(Session.userFirstName);
  Session.userLastName = UpperCaseText(Session.userLastName);
}

int32_t Door32Handle(std::string_view line) {
  const std::string_view digits = BareDecimal(line);
  if (digits.empty() || digits.size() > 10) return -1;
  int64_t v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v <= INT32_MAX ? static_cast<int32_t>(v) : -1;
}

void ReadDoor32Sys() {
  TextFile f;
  if (!OpenDropFile(f, "DOOR32.SYS")) DoorFatal("HEY! DOOR32.SYS Can't be opened for input!");

  // Every number is read as the other readers read theirs: blanks at the end go, and
  // what is then not a number reads as 0.
  auto number = [&f] { return ParseInt(TrimDorinfoNumber(ReadLine(f).View())).value; };

  // A comm type past a byte is no type the door knows (not its low bits, which could
  // make 258 a telnet link).
  const int32_t type = number();
  const uint8_t commType = type >= 0 && type <= 255 ? static_cast<uint8_t>(type) : 255;
  const Text handleLine = ReadLine(f);
  Session.connectRate = static_cast<uint16_t>(static_cast<uint32_t>(number()) & 0xFFFF);
  Session.boardSoftware = ReadLine(f);
  SkipLines(f, 1);  // the user's record number

  const Text realName = ReadLine(f);
  const Text alias = ReadLine(f);
  SplitDoorSysName(Blank(realName) ? alias : realName);
  Session.userAlias = Blank(realName) ? Text() : alias;

  Session.securityLevel = static_cast<uint16_t>(static_cast<uint32_t>(number()) & 0xFFFF);
  Session.minutesAllowed = static_cast<int16_t>(static_cast<uint32_t>(number()) & 0xFFFF);

  switch (number()) {
    case 1:  // ANSI
    case 2:  // Avatar, shown as ANSI
    case 4:  // Max Graphics, shown as ANSI
      Session.graphicsMode = 3;
      break;
    case 3:  // RIP
      Session.graphicsMode = 5;
      break;
    default:  // ASCII and anything unknown
      Session.graphicsMode = 1;
      break;
  }
  const int32_t node = number();
  if (!Session.nodeSwitchGiven) Session.nodeNumber = static_cast<uint8_t>(node & 0xFF);
  NoteMissingLines(f, 11);
  IoCheck(FileClose(f));

  // The file names no port: a remote caller is on the first one, whose endpoint comes
  // from the handle unless the port setting names one. The host tells where a comm
  // type 0 caller is: what the door was given decides.
  bool local = commType == 0;
  // The node's own port setting decides the link too.
  HostNodeKnown(Session.nodeNumber == 0 ? 1 : Session.nodeNumber);
  SessionLogLink(HostDropFileLink(commType, Door32Handle(handleLine.View()), handleLine, local));
  Session.localMode = local;
  Session.comPort = Session.localMode ? 0 : 1;
}
