// The serial driver on Linux: interrupt 14h for the ports that the environment variable
// DONORCHECK_PORTS maps to endpoints (standard input/output, an inherited descriptor, a
// serial device, a TCP endpoint, or none). docs/ports.md describes the setting.
#pragma once

#include "platform/pc/host.h"

// One driver call: the function in AH, the port in DX.
void FossilDriverCall(Regs& regs);

// Releases every open port (terminal modes and descriptor flags restored, descriptors
// the driver opened closed) and forgets the setting, so that the next call reads
// DONORCHECK_PORTS again. For the tests.
void FossilDriverReset();

// Ends the door through the handler given to HostSetDoorWatch when an open port's
// carrier is gone (a hang-up signal, the other end closed, DCD low), unless the program
// is already ending. For the places where the door does not poll by itself.
void FossilEndIfLinkLost();

// The status request's answer is kept in memory and current: the door's next requests
// get the same answer until the wait core looks at the link again (or a hang-up comes).
bool FossilStatusSettled();

// Some open port takes its carrier from a DCD line, whose changes wake nothing: it must
// be read often, whatever else the door waits for.
bool FossilReadsModemLines();

// Some open port holds back bytes that may begin the terminal's late answer to the
// character-set probe: they become keys once the rest has not come for a moment, which
// only a look at the link after that moment can tell.
bool FossilHoldsKeys();

// From a fatal signal's handler: every open port's terminal modes and descriptor flags as
// they were found (async-signal-safe calls only), so that a board's line is not left raw.
void FossilRestoreOnSignal();
