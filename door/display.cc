#include "door/display.h"

#include <cstdio>
#include <cstdlib>

// Placeholder until this module is built.
#define NOT_BUILT() (std::fprintf(stderr, "%s: not built yet\n", __func__), std::abort())

void DisplayFile(const Text&, bool) { NOT_BUILT(); }
bool FileExists(const Text&) { NOT_BUILT(); }
