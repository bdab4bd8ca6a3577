// Paces what watchers may make the door do: each watcher's reads of its socket and keys,
// and the accepting of connections, draw on a bucket that refills at a fixed rate. A
// source whose bucket is empty is left out of the waits, and one timer wakes the door
// when a bucket has refilled, so that no flood, whatever it holds, wakes the door more
// often than the rate.
#pragma once

struct Pace {
  long long credit = -1;  // thousandths of a token; -1: full, not yet used
  long long atMs = 0;     // when `credit` was counted
};

// Takes one token when there is one.
bool PaceTake(Pace& p, int perSecond, int burst);
// Tokens there now (whole ones).
int PaceTokens(Pace& p, int perSecond, int burst);
// Asks the timer to call `resume` once a token has come back to `p` (the callbacks are
// few and fixed: each is called at every expiry and looks at its own buckets).
void PaceResumeLater(const Pace& p, int perSecond, void (*resume)());
// Closes the timer (the door's end).
void PaceStop();
