#include "door/pipe.h"

#include <cstdio>
#include <cstdlib>

// Placeholder until this module is built.
#define NOT_BUILT() (std::fprintf(stderr, "%s: not built yet\n", __func__), std::abort())

void WritePipe(const Text&) { NOT_BUILT(); }
void WritePipeLn(const Text&) { NOT_BUILT(); }
uint8_t VisibleLength(const Text&) { NOT_BUILT(); }
