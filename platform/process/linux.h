// Start-up of the Linux side of the platform, called first thing by each program's main.
#pragma once

#include <poll.h>
#include <signal.h>
#include <stddef.h>

// The door: signals, the sysop's terminal and keyboard, the serial layer's port setting.
void LinuxDoorHostStart();
// The setup program: plain standard input and output; Ctrl-C ends it with exit code 255.
void LinuxSetupHostStart();

// A zeroed buffer that a waiting door does not reach, kept apart from the small objects
// every door writes at start-up (the linker puts the large-data section after all other
// zeroed data), so that those share as few pages as they can: each page one of them
// touches stays the door's own for as long as it runs.
#define LINUX_APART_BSS(name) __attribute__((section(".lbss." name)))

// Clean-ups that must run on every way out of the process (terminal modes restored,
// output pushed out), in the reverse order of registration.
void LinuxAtTerminate(void (*cleanup)());

// The code the process is leaving with, for the clean-ups (0 before HostTerminate).
int LinuxExitCode();

// Ctrl-C (SIGINT) has arrived since start.
bool LinuxInterrupted();

// Installs `action` for `sig` unless the process inherited the signal as ignored (a
// shell starts background jobs with SIGINT and SIGQUIT ignored, nohup ignores SIGHUP):
// such a signal stays ignored and untouched. Returns whether it was installed; `old`
// then receives what was there before.
bool LinuxCatchSignal(int sig, const struct sigaction& action, struct sigaction* old = nullptr);

// Signals that end a program where it stands (faults, aborts, stray timers): `handler`
// gives the terminal back with async-signal-safe calls only, then calls
// LinuxPassOnSignal, which puts back the action that was there before and lets the
// signal take it: a fault recurs when the handler returns, anything else is raised again.
void LinuxCatchEndingSignals(const int* sigs, size_t count,
                             void (*handler)(int, siginfo_t*, void*));
void LinuxPassOnSignal(int sig, const siginfo_t* info);

// What an ending signal must put back beside the sysop's terminal (the serial lines'
// modes, the console socket's name), registered by whoever holds it; each restorer makes
// async-signal-safe calls only. The terminal's handler of the ending signals runs them
// all (LinuxRestoreOnSignal), in the order of registration, before its own restoration.
void LinuxAtEndingSignal(void (*restore)());
void LinuxRestoreOnSignal();

// SIGHUP and SIGTERM from the board mean the caller is gone: a handler only notes it
// (no SA_RESTART, so a wait in progress returns) and the serial layer reports a lost
// carrier. SIGPIPE is ignored: a failed write is a lost carrier, not a crash.
void LinuxWatchHangupSignals();
// Bumped by the handler of every signal a wait must answer (a stop request, a hang-up,
// Ctrl-C, a new size, the return from a stop), so that the wait core never starts a
// sleep while one that came after its last wait returned is still unanswered.
// The handler also writes the wake descriptor (once the wait core has made it), which
// the wait core polls beside its sources: a signal that comes between the wait's look at
// the count and its sleep ends that sleep at once, with no signal mask to hold and give
// back around every sleep.
extern volatile sig_atomic_t gLinuxSignalsNoted;
void LinuxNoteSignal();
// An eventfd the handlers write, made on the first call (-1 when none can be made: the
// wait then holds signals around its sleep instead). LinuxDrainWake empties it.
int LinuxWakeFd();
void LinuxDrainWake();
// poll(2) for a wait outside the wait core that a stop request or hang-up must still end
// at once: the wake descriptor is watched in fds[n] (the caller leaves room for it) and
// emptied; without one, the sleep is cut into slices that such a signal waits out one at
// most. Returns what poll returned for the caller's `n` descriptors.
int LinuxPollWoken(struct pollfd* fds, nfds_t n, long long leftMs);
bool LinuxHangupRequested();
// The request came as SIGTERM: the board stopping the door. A SIGHUP is a hang-up (the
// board's, or the kernel's when the board closes the door's terminal).
bool LinuxStopRequested();
// Asked from the SIGHUP handler (so only async-signal-safe work) with the signal's
// si_code: true when the SIGHUP is the sysop's terminal going away rather than the
// board's hang-up, which then leaves the caller's session alone.
void LinuxSetHangupFilter(bool (*filter)(int code));
// A word the hang-up handler sets to -1 when the request comes, after noting it: an
// answer kept in memory that a hang-up makes stale (the serial driver's quick status)
// is forgotten at once, so that the path answering from it need not ask each time.
void LinuxClearOnHangup(volatile sig_atomic_t* word);

// The serial layer tells the terminal layer which descriptors carry the caller's link,
// so that a terminal shared with the link is never drawn on (the door then runs
// headless) and the board's log copy never goes to the caller.
void LinuxNoteLinkDescriptors(int inFd, int outFd);

// Writes a line of the board's log to standard error. A board that has stopped reading
// its end must not hold the door: a line waits a moment at most for room, and once one
// could not go, later lines go only where there is room at once. False when the line did
// not go whole.
bool LinuxBoardLogWrite(const char* data, size_t len);
