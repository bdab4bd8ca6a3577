// The local ANSI screen interpreter: shows on the local console what ANSI text shows on
// the caller's terminal.
#pragma once

#include <cstdint>

#include "platform/pc/text.h"

struct AnsiState {
  Text ansiParamText;
  bool ansiEscSeen = false;
  bool ansiCsiSeen = false;
  bool ansiBold = false;
  int16_t ansiParamCount = 0;
  int16_t ansiParams[4] = {0, 0, 0, 0};
  uint8_t ansiSavedColumn = 0;
  uint8_t ansiSavedRow = 0;
  uint8_t ansiFg = 0;
  uint8_t ansiBg = 0;
  uint8_t ansiSavedAttr = 0;
};

extern AnsiState Ansi;

void LocalAnsiWrite(const Text& text);
void AnsiFeedChar(uint8_t ch);
void AnsiExecute(uint8_t final);
