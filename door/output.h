// Output primitives: the one road by which the door writes to the caller (unless local)
// and to the local screen.
#pragma once

#include <cstdint>

#include "platform/pc/text.h"

void DoorWrite(const Text& text);
void DoorWriteLn(const Text& text);
void DoorNewLine();
void DoorWriteRainbow(const Text& text);
void DoorClearScreen();
void DoorClearEol();
void SetFg(uint8_t colour);
void SetBg(uint8_t colour);
void SetColors(uint8_t fg, uint8_t bg);
