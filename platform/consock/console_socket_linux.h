// The node's console offered to watchers: a Unix-domain socket in the console directory
// (console_dir_linux.h) through which donorwatch shows the console model on another
// terminal and types as the local keyboard (console_link.h is what they say).
//
// With nobody attached it costs nothing while the door waits: the listening socket is
// one more descriptor in the wait core's poll, and the flusher returns at once. Writes
// to watchers never block: a watcher that does not take its frame keeps it until it
// does, and meanwhile misses the changes in between (its next frame brings it up to the
// model). Only the door's own user and root may connect.
#pragma once

#include <cstdint>
#include <string>

// Offers the console of `node` (once; later calls only update the summary). A failure
// to offer is logged and the door goes on without.
void ConsoleSocketOffer(int node, const std::string& callerName, int minutesLeft);
void ConsoleSocketNoteMinutesLeft(int minutesLeft);
// True while any watcher is connected (attached, or asking for the list).
bool ConsoleSocketWatched();
// What the drawing of the console needs beside the model: the cursor's visibility and
// the bells.
void ConsoleSocketSetCursorVisible(bool visible);
void ConsoleSocketBell();
// A message for the sysop (hang-up, time-out): the last one tells watchers how the
// door ended.
void ConsoleSocketNoteMessage(const std::string& message);
// The socket's path, empty when none is offered.
const std::string& ConsoleSocketPath();
// Removes the socket's name; only async-signal-safe calls (for the fatal-signal handler).
void ConsoleSocketRemoveOnSignal();
