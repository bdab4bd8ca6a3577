#include "door/startup.h"

#include <memory>

#include "door/ansi.h"
#include "door/config.h"
#include "door/dropfile.h"
#include "door/fossil.h"
#include "door/keys.h"
#include "door/multitasker.h"
#include "door/output.h"
#include "door/pipe.h"
#include "door/session.h"
#include "door/sessionlog.h"
#include "door/status.h"
#include "platform/pc/cmdline.h"
#include "platform/pc/console.h"
#include "platform/pc/exit.h"
#include "platform/pc/host.h"

namespace {

// Runtime-error reports belong to the sysop: the local console and the board's log,
// never the caller's link.
void ReportToConsole(const Text& line) {
  ConsoleWriteLn(line);
  HostSysopLog(line);
}

// Nobody at either end (a local run without a keyboard, a link no caller can be on):
// waiting would hold the node for the caller's whole time. The sysop reads why on
// standard error (a board may keep it as the door's log) and in the session log; the
// board gets exit code 1, as for a door set up wrongly.
[[noreturn]] void NobodyThere(const Text& why) {
  ConsoleWriteLn(why);
  HostSysopNobodyThere(why);
  SessionEnded(SessionEnd::kFatal, why);
  ProgramHalt(1);
}

void CheckLocalKeyboard() {
  if (!HostLocalKeyboard())
    NobodyThere(
        "No keyboard for a local run: standard input is not a terminal and there "
        "is no controlling terminal");
}

}  // namespace

void DoorProgramStart() {
  // Made again in place: assigning a fresh one would put a 4 KB temporary on the
  // start-up's stack, a page a waiting door then keeps.
  std::destroy_at(&Session);
  std::construct_at(&Session);
  Session.comPort = 1;
  DetectMultitasker();
  Ansi.ansiFg = 15;
  Ansi.ansiBg = 0;
  ConsoleSetFg(15);
  ConsoleSetBg(0);
  Ansi.ansiBold = false;
  Session.statusLineEnabled = true;
  Session.statusFg = 14;
  Session.statusBg = 5;
  SetRuntimeErrorOutput(ReportToConsole);
}

void DoorOpen() {
  const TimeOfDay begun = GetTimeOfDay();
  Session.sessionStartSecond = begun.hour * 3600 + begun.minute * 60 + begun.second;
  Session.ansiEnabled = false;
  Session.nodeNumber = 1;
  Session.maxMinutes = 999;
  Session.comPort = 0;
  Session.hungUp = false;

  Session.savedExitHandler = GetExitHandler();
  SetExitHandler(DoorExitHandler);
  Session.statusRedraw = true;

  LoadDoorConfig();
  if (Session.dropFileType == 1) {
    HostSetLocalRun(true);
    CheckLocalKeyboard();
  }

  ConsoleClear();
  ConsoleWindow(1, 1, 80, 24);
  ConsoleSetFg(7);
  ConsoleSetBg(0);

  const TimeOfDay now = GetTimeOfDay();
  Session.startHour = now.hour;
  Session.startMinute = now.minute;
  Session.startSecond = now.second;
  Session.idleLastSecond = now.hour * 3600 + now.minute * 60 + now.second;

  ReadDropFile();
  // Settings for one node apply from here (the port, the time-out, the console).
  HostNodeKnown(Session.nodeNumber);
  // Some boards call a caller on standard input/output local; the sysop says so with an
  // endpoint for port 0, and the caller is then on it. /L and LOCAL stay local.
  if (Session.localMode && Session.dropFileType != 1 && HostPortZeroHasEndpoint()) {
    Session.localMode = false;
    Session.comPort = -1;
  }
  HostSetLocalRun(Session.localMode);
  if (Session.localMode && Session.dropFileType != 1) CheckLocalKeyboard();
  // A caller who walks away would hold the node for all his minutes; the sysop at his
  // own keyboard holds only his own.
  const int32_t idle = HostIdleMinutes();
  Session.idleMinutes = static_cast<uint16_t>(idle >= 0           ? idle
                                              : Session.localMode ? 0
                                                                  : kDefaultIdleMinutes);

  if (!Session.localMode && !FossilInit()) {
    const Text why = HostNoCallerOnLink();
    if (!why.Empty()) NobodyThere(why);
    // On a headless node a watcher is the sysop's screen: it shows why, as the log does.
    HostOfferConsole(Session.nodeNumber, Session.userFullName, Session.minutesAllowed);
    DoorFatal("You need a FOSSIL DRIVER to run this DOOR!");
  }
  // The host ends the door the same way where the door does not poll (delays, a send
  // waiting on the caller, a long display).
  if (!Session.localMode) HostSetDoorWatch(CallerHungUp, WatchWhileSending);
  SessionLogStart();

  Session.currentFg = 7;
  Session.currentBg = 0;
  if (Session.graphicsMode < 3) {
    Session.ansiEnabled = false;
  } else {
    Session.ansiEnabled = true;
    SetFg(Session.statusFg);
    SetBg(0);
  }

  Session.lineCount = 1;
  Session.timeCheckEnabled = true;
  Session.timeOutThreshold = 1;
  Session.timeOutMessage = Text();

  Session.userFirstName = UpperCaseText(Session.userFirstName);
  Session.userLastName = LowerCaseText(Session.userLastName);
  if (Session.nodeNumber == 0) Session.nodeNumber = 1;
  if (Session.minutesAllowed > static_cast<int32_t>(Session.maxMinutes))
    Session.minutesAllowed = static_cast<int16_t>(Session.maxMinutes);
  if (!Session.localMode && Session.minutesAllowed > 0)
    HostSetCallerDeadline(static_cast<uint32_t>(Session.minutesAllowed) * 60u);

  HostOfferConsole(Session.nodeNumber, Session.userFullName, Session.minutesAllowed);
  if (Session.statusLineEnabled) DrawStatusLine();
}

__attribute__((noinline)) void ReadDropFile() {
  Session.connectRate = 0;
  switch (Session.dropFileType) {
    case 1:
      LocalLogin();
      break;
    case 2:
      ReadDoorSys();
      break;
    case 3:
      ReadDorinfo();
      break;
    case 4:
      ReadDoor32Sys();
      break;
    default:
      break;
  }
  Session.comPort = static_cast<int16_t>(Session.comPort - 1);
  Session.userFirstName = UpperCaseText(Session.userFirstName);
  Session.userLastName = UpperCaseText(Session.userLastName);
  if (Session.nodeNumber == 0) Session.nodeNumber = 1;
}

void LocalLogin() {
  const int16_t node = static_cast<int16_t>(ParseInt(ParamStr(1)).value & 0xFFFF);
  if (node > 0) Session.nodeNumber = static_cast<uint8_t>(node & 0xFF);

  Session.localMode = true;
  Session.graphicsMode = 3;
  Session.ansiEnabled = true;
  Session.minutesAllowed = 120;
  Session.securityLevel = 255;

  ConsoleWriteLn(Text());
  WritePipeLn("|09Running door locally|11....");
  WritePipeLn("|11Enter your name |03[|05hit enter for " + Session.sysopFirstName + " " +
              Session.sysopLastName + "|03]");
  WritePipe("|15>|07 ");
  const Text answer = ConsoleReadLine();

  if (answer.Empty()) {
    Session.userFirstName = UpperCaseText(Session.sysopFirstName);
    Session.userLastName = UpperCaseText(Session.sysopLastName);
    Session.userFullName = Session.sysopFirstName + " " + Session.sysopLastName;
    return;
  }

  // The typed name stands in for the sysop's own for the rest of the run.
  const std::string_view typed = answer.View();
  const size_t space = typed.find(' ');
  if (space == std::string_view::npos) {
    Session.sysopFirstName = answer;
    Session.sysopLastName = Text();
  } else {
    Session.sysopFirstName = Text(typed.substr(0, space));
    Session.sysopLastName = Text(typed.substr(space + 1));
  }
  Session.userFirstName = UpperCaseText(Session.sysopFirstName);
  Session.userLastName = UpperCaseText(Session.sysopLastName);
  Session.userFullName = answer;
}

void DoorExitHandler() {
  SessionLogEnd();
  if (!Session.localMode) {
    FossilSendString("\x1b[0m");
    FossilFlush();
    FossilDeinit();
  }
  RestoreCursorShape();
  SetExitHandler(Session.savedExitHandler);
}
