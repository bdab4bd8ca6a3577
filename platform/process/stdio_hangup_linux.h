// Until the serial driver opens a link nothing watches the caller, yet a board puts the
// caller on standard input/output by default, and the messages that end a run at start-up
// pause for the sysop to read them. Meanwhile the wait core watches standard input and
// output (a socket, pipe or terminal) for the other end going away, through duplicates of
// the descriptors and without taking any input, so that the link later reads everything.
#pragma once

void StdioHangupWatchStart();
// The run is decided: a link is open, or known to be none, or the run is local. The
// serial driver and the terminal layer watch their own descriptors from here on.
void StdioHangupWatchStop();
// While the watch runs: the caller hung up, or the board asked the door to stop. A pause
// then ends at once and the run ends as its message says, with its exit code.
bool StdioHangupEndsPause();
