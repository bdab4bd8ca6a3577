#include "door/fossil.h"

#include <cstdio>
#include <cstdlib>

// Placeholder until this module is built.
#define NOT_BUILT() (std::fprintf(stderr, "%s: not built yet\n", __func__), std::abort())

bool FossilInit() { NOT_BUILT(); }
void FossilDeinit() { NOT_BUILT(); }
void FossilFlush() { NOT_BUILT(); }
void FossilSendChar(uint8_t) { NOT_BUILT(); }
void FossilSendString(const Text&) { NOT_BUILT(); }
void FossilReadChar(uint8_t&) { NOT_BUILT(); }
bool FossilCarrier() { NOT_BUILT(); }
bool FossilDataReady() { NOT_BUILT(); }
