#include "door/config.h"

#include "door/session.h"
#include "platform/pc/cmdline.h"
#include "platform/pc/console.h"
#include "platform/pc/files.h"
#include "platform/pc/host.h"

namespace {

// Shows one of the two invalid-line reports on the local console (and the board's log),
// then ends the run with exit code 1.
[[noreturn]] void ConfigLineInvalid(const Text& first, const Text& second) {
  ConsoleSetFg(12);
  ConsoleWrite(uint8_t{7});
  ConsoleWriteLn(first);
  ConsoleWriteLn(second);
  HostSysopLog(first);
  HostSysopLog(second);
  SessionEnded(SessionEnd::kFatal, first);
  Delay(2000);
  ProgramHalt(1);
}

}  // namespace

// Out of line, as ReadDropFile: the lines read are texts on the stack, and inlined into
// DoorOpen the two frames would be one, stack pages a waiting door keeps dirty.
__attribute__((noinline)) void LoadDoorConfig() {
  Session.sysopFirstName = Text();
  Session.sysopLastName = Text();
  Session.bbsName = Text();
  Session.dropFileType = 1;
  Session.lockedRate = 0;

  TextFile f;
  if (const int err = FileOpenRead(f, Session.configFileName); err != kDosOk) {
    SessionFatalDetail(FileFailureText(err));
    ConsoleSetFg(12);
    DoorFatal("HEY! Can't Load \"" + Session.configFileName + "\", which is the Config File!");
  }

  Text lines[4];
  for (Text& line : lines) IoCheck(FileReadLine(f, line));

  Session.bbsName = lines[0];

  const Text& name = lines[1];
  int space = -1;
  for (int i = 0; i < name.len; ++i)
    if (name[i] == ' ') {
      space = i;
      break;
    }
  if (space < 0) {
    Session.sysopFirstName = name;
  } else {
    Session.sysopFirstName = Text(name.View().substr(0, static_cast<size_t>(space)));
    Session.sysopLastName = Text(name.View().substr(static_cast<size_t>(space) + 1));
  }

  static const char* const kTypes[] = {"LOCAL", "DOOR.SYS", "DORINFO.DEF", "DOOR32.SYS"};
  const Text type = UpperCaseText(lines[2]);
  uint8_t typeNumber = 0;
  for (uint8_t i = 0; i < 4; ++i)
    if (type == kTypes[i]) {
      typeNumber = static_cast<uint8_t>(i + 1);
      break;
    }

  static const struct {
    const char* text;
    int32_t rate;
  } kRates[] = {{"0", 0},         {"2400", 2400},   {"4800", 4800},   {"9600", 9600},
                {"19200", 19200}, {"38400", 38400}, {"57600", 57600}, {"115200", 115200}};
  int rateIndex = -1;
  for (int i = 0; i < 8; ++i)
    if (lines[3] == kRates[i].text) {
      rateIndex = i;
      break;
    }

  if (typeNumber == 0 || rateIndex < 0) {
    // The run ends here; the file is closed first so that nothing stays open behind it.
    FileClose(f);
    if (typeNumber == 0)
      ConfigLineInvalid("The Drop file type you specified, \"" + lines[2] + "\", is not valid!",
                        "Valid types are: LOCAL, DOOR.SYS, DORINFO.DEF and DOOR32.SYS.");
    ConfigLineInvalid("BPS Rate in config file, \"" + Session.configFileName + "\", is not valid!",
                      "Valid rates are: 2400, 4800, 9600, 19200, 38400, 57600, and 115200.");
  }
  Session.dropFileType = typeNumber;
  Session.lockedRate = kRates[rateIndex].rate;

  IoCheck(FileClose(f));
  ParseCommandLine();
}

void ParseCommandLine() {
  Session.dropFilePath = Text();
  Session.nodeSwitchGiven = false;
  for (int i = 1; i <= ParamCount(); ++i) {
    const Text param = UpperCaseText(ParamStr(i));
    if (param.len < 2 || param[0] != '/') continue;
    const uint8_t letter = param[1];
    const Text value(param.View().substr(2));
    switch (letter) {
      case 'B':
        // The rate comes from the drop file, read after this; the switch is accepted only.
        break;
      case 'D':
        Session.dropFilePath = value;
        if (value.Empty() || value[value.len - 1] != '\\') Session.dropFilePath.Append('\\');
        break;
      case 'L':
        Session.dropFileType = 1;
        break;
      case 'N':
        Session.nodeNumber = static_cast<uint8_t>(ParseInt(value).value & 0xFF);
        Session.nodeSwitchGiven = true;
        break;
      default:
        break;
    }
  }
}
