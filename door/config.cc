#include "door/config.h"

#include <cstdio>
#include <cstdlib>

// Placeholder until this module is built.
#define NOT_BUILT() (std::fprintf(stderr, "%s: not built yet\n", __func__), std::abort())

void LoadDoorConfig() { NOT_BUILT(); }
void ParseCommandLine() { NOT_BUILT(); }
