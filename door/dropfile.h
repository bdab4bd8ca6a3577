// Readers of the drop files that the board writes for each caller.
#pragma once

void ReadDoorSys();
void ReadDorinfo();
void ReadDoor32Sys();
