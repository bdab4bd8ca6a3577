// How an uncaught exception ends the door: told in the sysop's log, never on standard
// error, which boards forward to the caller.
#pragma once

// Puts the door's terminate handler in place of the runtime's default (which writes the
// exception to standard error); called first thing in main.
void SetDoorTerminateHandler();
