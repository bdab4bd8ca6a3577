#include "door/chat.h"

#include <cstdio>
#include <cstdlib>

// Placeholder until this module is built.
#define NOT_BUILT() (std::fprintf(stderr, "%s: not built yet\n", __func__), std::abort())

void SysopChat() { NOT_BUILT(); }
