// Readers of the drop files that the board writes for each caller.
#pragma once

#include <cstdint>
#include <string_view>

void ReadDoorSys();
void ReadDorinfo();
void ReadDoor32Sys();

// A DOOR32.SYS handle line names a descriptor only as a whole decimal number (blanks
// and tabs around it allowed) within 0 to 2147483647; -1 for anything else, which is no
// descriptor: boards write -1, text or numbers past the range for "none".
int32_t Door32Handle(std::string_view line);
