#include "door/multitasker.h"

#include <cstdio>
#include <cstdlib>

// Placeholder until this module is built.
#define NOT_BUILT() (std::fprintf(stderr, "%s: not built yet\n", __func__), std::abort())

void ReleaseTimeSlice() { NOT_BUILT(); }
void DetectMultitasker() { NOT_BUILT(); }
bool DetectDesqview() { NOT_BUILT(); }
bool DetectWindows() { NOT_BUILT(); }
uint16_t DosVersion() { NOT_BUILT(); }
