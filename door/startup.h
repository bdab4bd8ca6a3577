// Door start-up, local log-in and shut-down.
#pragma once

// Program-start step: start values of the session record, multitasker detection, the
// interpreter's and the console's colours. Runs before the door program's first statement.
void DoorProgramStart();
void DoorOpen();
void ReadDropFile();
void LocalLogin();
void DoorExitHandler();
