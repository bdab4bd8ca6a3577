#include "door/output.h"

#include <cstdio>
#include <cstdlib>

// Placeholder until this module is built.
#define NOT_BUILT() (std::fprintf(stderr, "%s: not built yet\n", __func__), std::abort())

void DoorWrite(const Text&) { NOT_BUILT(); }
void DoorWriteLn(const Text&) { NOT_BUILT(); }
void DoorNewLine() { NOT_BUILT(); }
void DoorWriteRainbow(const Text&) { NOT_BUILT(); }
void DoorClearScreen() { NOT_BUILT(); }
void DoorClearEol() { NOT_BUILT(); }
void SetFg(uint8_t) { NOT_BUILT(); }
void SetBg(uint8_t) { NOT_BUILT(); }
void SetColors(uint8_t, uint8_t) { NOT_BUILT(); }
