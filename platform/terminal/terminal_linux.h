// The sysop's terminal on Linux: which terminal it is (or none: headless), its raw mode
// and restoration, the drawing of the console model on it, and its keys.
//
// Which terminal: the controlling terminal (/dev/tty), or standard output's terminal
// when there is none. A local run (or a run whose kind is not yet known) uses it as the
// console. A remote run uses it unless it is the caller's link (the descriptors the
// serial layer noted, standard input and output until it has): then the door runs
// headless, keeping the model and drawing nothing, reading no keys. The decision is made
// at the first flush and may change until something has been drawn.
#pragma once

#include <cstddef>
#include <cstdint>

// Signals, the restoration at exit, the flusher and the before-wait check.
void TerminalStart();
void TerminalSetLocalRun(bool local);
void TerminalNoteLink(int inFd, int outFd);

// Ctrl-C noted by the SIGINT handler becomes a pending break (memory only, no system
// call: the key polls call it).
void TerminalCheckSignals();
// A console with a keyboard is in use (decides first if still open).
bool TerminalHasKeyboard();
bool TerminalHeadless();

// One bell on the sysop's terminal at the next flush (none when headless).
void TerminalBell();
// The cursor: shown with the terminal's default shape, or hidden.
void TerminalSetCursor(bool visible, bool defaultShape);

// True when `fd` is the caller's link or the sysop's terminal (for the log copy).
bool TerminalFdIsLinkOrConsole(int fd);

// Writes what a non-blocking descriptor takes at once, never waiting for more: the number
// of bytes taken (less than `len` when it is full), or -1 when the write failed (the
// other end is gone). Terminals and watchers are written through it, so that none of
// them can hold the door.
long TerminalWriteSome(int fd, const char* data, size_t len);

// Drawing and its state, for the tests of this layer.
void TerminalFlush();
