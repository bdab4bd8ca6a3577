// The door configuration file (four lines) and the command-line switches.
#pragma once

void LoadDoorConfig();
void ParseCommandLine();
