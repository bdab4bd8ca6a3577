// Idle release to a multitasker found at program start.
#pragma once

#include <cstdint>

void ReleaseTimeSlice();
void DetectMultitasker();
bool DetectDesqview();
bool DetectWindows();
uint16_t DosVersion();
