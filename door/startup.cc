#include "door/startup.h"

#include <cstdio>
#include <cstdlib>

// Placeholder until this module is built.
#define NOT_BUILT() (std::fprintf(stderr, "%s: not built yet\n", __func__), std::abort())

void DoorProgramStart() { NOT_BUILT(); }
void DoorOpen() { NOT_BUILT(); }
void ReadDropFile() { NOT_BUILT(); }
void LocalLogin() { NOT_BUILT(); }
void DoorExitHandler() { NOT_BUILT(); }
