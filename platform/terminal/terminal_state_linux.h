// The sysop's terminal's own pieces on Linux, shared by its files and by nothing else:
// terminal_linux.cc (which terminal, its raw mode and restoration, its keys),
// terminal_draw_linux.cc (the drawing of the console model, its bounded backlog and
// redraw) and terminal_signal_linux.cc (the signal handlers, the fatal-signal restore,
// the hang-up filter).
#pragma once

#include <termios.h>
#include <time.h>

#include <csignal>
#include <cstddef>
#include <string>

#include "platform/terminal/render.h"

namespace terminal {

// ---- which terminal

extern int gLocalRun;  // -1 not yet known, 0 remote, 1 local
extern int gLinkIn, gLinkOut;
extern bool gLinkNoted;
extern bool gDecisionOpen;  // inputs of the decision changed since it was made
extern bool gDrawn;         // something has been written: the decision holds for good

extern int gCandidateFd;  // the terminal that could be the sysop's
extern int gConsoleFd;    // the one in use; -1 headless

extern struct termios gSaved;
extern volatile int gSignalFd;  // what the fatal-signal handler restores
extern bool gLinuxConsole;      // TERM=linux: no cursor-shape sequence

// Whether `fd` is the candidate terminal.
bool IsCandidate(int fd);
void SetRaw(int fd);
// Takes or leaves the terminal as the decision now says.
void Decide();
// The sysop's terminal is gone: no more keys, nothing more drawn.
void TerminalGone();
// Ctrl-C, from the terminal or its signal.
void BreakKey();
// The wait core's callback for the terminal: its keys, and its room for output.
void OnKeyboardReady(short revents);

// ---- drawing

extern RenderState gRender;
// What the terminal has not taken yet (bounded: see terminal_draw_linux.cc).
extern std::string gOut;
extern bool gStalled;
extern bool gResync;   // a dropped backlog may have left a sequence open: cancel it first
extern bool gWantOut;  // the wait core watches the terminal for room

// What puts the terminal back: colours, cursor, wrap, and the cursor below the screen.
extern char gRestoreSeq[96];
extern size_t gRestoreLen;

void BuildRestoreSeq();
// Reads the terminal's size into the renderer.
void UpdateSize();

// ---- signals

extern volatile sig_atomic_t gSigWinch, gSigCont;
// The sysop's terminal hung up (noted by the SIGHUP filter; acted on before a wait).
extern volatile sig_atomic_t gConsoleHungUp;
// When the terminal's hang-up was first seen (monotonic seconds, 0: not yet).
extern volatile time_t gHangupSeenAt;

time_t MonotonicSeconds();
// Installs the handlers of SIGINT, SIGWINCH, SIGCONT and the ending signals, and the
// SIGHUP filter.
void StartSignals();
// Whether a SIGHUP may be the sysop's terminal's rather than the board's.
void UpdateHangupRule();

}  // namespace terminal
