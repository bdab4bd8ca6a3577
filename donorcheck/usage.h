// --help and --version of the door, recognised as the first argument only: boards never
// pass them, and every other command line is read as DOS switches (platform/pc/cmdline.h).
#pragma once

// Prints the usage or the version to standard output when argv[1] asks for it, and
// returns true (the program then ends with status 0); false for any other command line.
bool DonorCheckUsage(int argc, const char* const* argv);
