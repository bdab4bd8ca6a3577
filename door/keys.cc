#include "door/keys.h"

#include <cstdio>
#include <cstdlib>

// Placeholder until this module is built.
#define NOT_BUILT() (std::fprintf(stderr, "%s: not built yet\n", __func__), std::abort())

void GetKey(uint8_t&) { NOT_BUILT(); }
bool KeyWaiting() { NOT_BUILT(); }
bool RemoteReadKey(uint8_t&) { NOT_BUILT(); }
void LocalReadKey(uint8_t&) { NOT_BUILT(); }
void PagePause() { NOT_BUILT(); }
