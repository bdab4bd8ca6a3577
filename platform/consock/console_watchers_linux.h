// The watchers of the node's console, for console_socket_linux.cc alone: it binds the
// socket and accepts connections; console_watchers_linux.cc keeps each watcher's slot,
// answers its greeting (a list or an attach), sends it the frames of the console model,
// takes the keys of the one that holds the keyboard, and tells them how the door ended.
#pragma once

#include <string>

namespace console_socket {

// What a list answers and attached watchers are shown (set when the console is offered).
extern int gNode;
extern std::string gCallerName;
extern int gMinutesLeft;
extern long long gStartMs;

// Makes the slots, at the first connection: a door that nobody watches keeps no page
// for them.
void WatchersOpen();
// Takes an accepted connection of an allowed user into a slot and greets it; false
// when every slot is busy (the connection is the caller's to refuse and close).
bool AdoptWatcher(int fd);
// The flusher: the next frame to each attached watcher whose last one has gone.
void FlushWatchers();
// On the way out: the last screen and how the door ended to every watcher, then closes
// them all.
void EndWatchers();

}  // namespace console_socket
