#include "door/status.h"

#include <cstdio>
#include <cstdlib>

// Placeholder until this module is built.
#define NOT_BUILT() (std::fprintf(stderr, "%s: not built yet\n", __func__), std::abort())

void WriteStatusText(uint8_t, uint8_t, const Text&, uint8_t, uint8_t) { NOT_BUILT(); }
void DrawStatusLine() { NOT_BUILT(); }
void ElapsedTime(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, uint16_t&, uint16_t&, uint16_t&) { NOT_BUILT(); }
int16_t MinutesLeft() { NOT_BUILT(); }
void RestoreCursorShape() { NOT_BUILT(); }
