// The Linux side's one place that sleeps. Before every wait it pushes out what is
// pending (the caller's link first, then the drawing of the console); then it sleeps in
// poll(2) on the input sources until one has input or hangs up, or the timeout passes,
// and lets each ready source take its input. The serial driver and the terminal layer
// register their descriptors here so that one sleep watches both.
#pragma once

// `ready` is called with poll's revents for the descriptor (POLLIN, POLLHUP, POLLERR...).
// It must take the input that is there, or remove its source at the end of the input
// (a descriptor at end of file stays readable). A source that reports a hang-up or an
// error without input (POLLHUP, POLLERR, POLLNVAL alone) is told once, then left out
// of the waits until it is added again, so that a dead descriptor cannot make every
// sleep return at once.
void WaitAddSource(int fd, short events, void (*ready)(short revents));
void WaitRemoveSource(int fd);
// Flushers run before every wait, in the order they were added.
void WaitAddFlusher(void (*flush)());
// The drawing of the console: runs after every other flusher, so that the caller's
// output leaves before the local screen is drawn.
void WaitSetDrawFlusher(void (*flush)());
void WaitFlushAll();
// Runs at the start of every wait and look, before the flushers (outside them, so it may
// end the program): the terminal layer turns signals noted since into their effects.
void WaitSetBeforeWait(void (*check)());
// Flushes, then sleeps until a source is ready or `timeoutMs` passes (-1: no limit,
// 0: only look). Returns true when at least one source was ready. A signal ends the
// sleep early; one that a handler noted (LinuxNoteSignal) since the last sleep returned
// makes the wait only look.
bool WaitForInput(int timeoutMs);
// The same for a wait that may wake very often (a send to a slow caller wakes at every
// bit of room): the console is drawn at most every kPacedDrawMs, and a wait that skips
// the drawing sleeps no longer than until the next one is due.
constexpr long long kPacedDrawMs = 50;
bool WaitForInputPaced(int timeoutMs);
// A non-blocking look at the sources, done at most about once a millisecond so that busy
// polling loops cost few system calls; in between, callers answer from what the last
// look saw. Returns true when it actually looked. Between looks it costs a countdown, and
// every kWaitCallsPerClockRead-th call a read of the coarse monotonic clock, which the
// kernel maps into the process (no system call).
// A waiting door's loop calls it twice a pass, some thousands of times after every
// wake-up, and busy loops tens of millions of times a second: the clock is read only
// every 256th call (a microsecond or two of a loop that does nothing else), so that
// most calls cost a decrement and a branch, inline. The serial driver's status request
// counts its calls on the same countdown.
constexpr unsigned kWaitCallsPerClockRead = 256;
extern unsigned gWaitCallsToClock;  // calls left until the next clock read
bool WaitPollNowSlow();
inline bool WaitPollNow() {
  if (--gWaitCallsToClock != 0) return false;
  return WaitPollNowSlow();
}
// Counts the waits and looks made so far (every poll), so that a source with a state
// of its own to read (a serial line's DCD) can read it once after each.
extern unsigned long gWaitLooks;
// Milliseconds of the monotonic clock (exact, for deadlines).
long long WaitNowMs();
