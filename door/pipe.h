// Pipe colour codes: "|" and two characters read as a number; 01-15 foreground,
// 16-23 background.
#pragma once

#include <cstdint>

#include "platform/pc/text.h"

void WritePipe(const Text& text);
void WritePipeLn(const Text& text);
uint8_t VisibleLength(const Text& text);
