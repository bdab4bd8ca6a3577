// The one process-wide session record of the door runtime, the fatal exit that every
// start-up failure goes through, and the runtime's text operations.
#pragma once

#include <cstdint>
#include <string>

#include "door/sessionlog.h"
#include "platform/pc/exit.h"
#include "platform/pc/text.h"

// Every field starts at zero, false or empty text; DoorProgramStart (door/startup.h) then
// puts the few other start values in place (comPort 1, the status line on, yellow on
// magenta) and the multitasker flags.
struct DoorSession {
  Text configFileName;
  int16_t comPort = 0;
  Text timeOutMessage;
  uint8_t nodeNumber = 0;
  Text morePrompt;
  Text pausePrompt;
  bool autoPause = false;
  uint8_t currentFg = 0;
  uint8_t currentBg = 0;
  uint8_t statusFg = 0;
  uint8_t statusBg = 0;
  bool statusLineEnabled = false;
  bool localMode = false;
  Text userFullName;
  Text userFirstName;
  Text userLastName;
  Text sysopFirstName;
  Text sysopLastName;
  Text bbsName;
  uint16_t maxMinutes = 0;
  uint16_t securityLevel = 0;
  uint16_t connectRate = 0;
  bool winOs2Present = false;
  bool desqviewPresent = false;
  uint16_t keyPollCount = 0;
  bool lastKeyRemote = false;
  bool chatExitRequested = false;
  uint16_t lineCount = 0;
  int16_t minutesAllowed = 0;
  ExitHandler savedExitHandler = nullptr;
  bool statusRedraw = false;
  uint16_t startHour = 0;
  uint16_t startMinute = 0;
  uint16_t startSecond = 0;
  bool inChat = false;
  bool timeCheckEnabled = false;
  bool hungUp = false;
  uint8_t graphicsMode = 0;
  uint8_t timeOutThreshold = 0;
  Text dropFilePath;
  uint8_t dropFileType = 0;
  bool ansiEnabled = false;
  int32_t lockedRate = 0;
  uint8_t portStatus = 0;
  Text numberText;
  // Kept for the session log only: the board software DOOR32.SYS names.
  Text boardSoftware;
  // DOOR32.SYS's alias beside the real name the door uses: the list of donors may name
  // either.
  Text userAlias;
  bool nodeSwitchGiven = false;  // /N was given: it wins over a drop file's node
  // The session log (door/sessionlog.h).
  SessionEnd sessionEnd = SessionEnd::kUnknown;
  Text sessionEndMessage;
  SessionDecision decision = SessionDecision::kNone;
  std::string decisionRule;        // which rule decided
  std::string sessionEndDetail;    // what the log adds to a fatal message (the file, where)
  int32_t sessionStartSecond = 0;  // time of day DoorOpen began, in seconds
  // The inactivity time-out (0 minutes: off), checked with the status refresh: seconds
  // without a key, counted from one check to the next.
  uint16_t idleMinutes = 0;
  uint32_t idleSeconds = 0;
  int32_t idleLastSecond = 0;  // time of day of the last check, in seconds
  bool keySinceIdleCheck = false;
  bool idleWarned = false;  // the caller was told the time-out is near since his last key
};

extern DoorSession Session;

// Shows `message` in light red on the local console only, sounds the alarm and ends the
// program with exit code 0.
[[noreturn]] void DoorFatal(const Text& message);

Text UpperCaseText(const Text& text);
Text LowerCaseText(const Text& text);
// Decimal form of `value`; also left in Session.numberText.
Text IntToText(uint16_t value);
