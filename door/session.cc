/*
 * Defines the shared session record; the fatal exit stores its reason there before halting, and
 * number formatting leaves its latest result there, while the case helpers work on copies.
 */
#include "door/session.h"

#include "platform/pc/console.h"
#include "platform/pc/host.h"

DoorSession Session;

void DoorFatal(const Text& message) {
  ConsoleSetFg(12);
  ConsoleWriteLn(Text());
  ConsoleWriteLn(message);
  HostSysopLog(message);
  // Recorded before the halt, since exit code 0 alone could be logged as a normal ending.
  SessionEnded(SessionEnd::kFatal, message);
  for (int i = 0; i < 2; ++i) {
    Sound(800);
    Delay(100);
    Sound(1000);
    Delay(100);
  }
  NoSound();
  Delay(1000);
  ProgramHalt(0);
}

// Changes ASCII letters only; accented characters pass through.
Text UpperCaseText(const Text& text) {
  Text t = text;
  for (int i = 0; i < t.len; ++i)
    if (t.s[i] >= 'a' && t.s[i] <= 'z') t.s[i] = static_cast<char>(t.s[i] - 32);
  return t;
}

Text LowerCaseText(const Text& text) {
  Text t = text;
  for (int i = 0; i < t.len; ++i)
    if (t.s[i] >= 'A' && t.s[i] <= 'Z') t.s[i] = static_cast<char>(t.s[i] + 32);
  return t;
}

Text IntToText(uint16_t value) {
  char buf[6];
  int n = 0;
  // Digits come lowest first, 120 as 0, 2, 1, so they are appended backwards; testing last lets
  // zero give "0".
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value = static_cast<uint16_t>(value / 10);
  } while (value);
  Text t;
  while (n) t.Append(static_cast<uint8_t>(buf[--n]));
  Session.numberText = t;
  return t;
}
