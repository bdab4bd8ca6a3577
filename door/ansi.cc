#include "door/ansi.h"

#include <cstdio>
#include <cstdlib>

// Placeholder until this module is built.
#define NOT_BUILT() (std::fprintf(stderr, "%s: not built yet\n", __func__), std::abort())

void LocalAnsiWrite(const Text&) { NOT_BUILT(); }
void AnsiFeedChar(uint8_t) { NOT_BUILT(); }
void AnsiExecute(uint8_t) { NOT_BUILT(); }
AnsiState Ansi;
