// donorwatch's two modes: the list of the nodes that offer their console, and the
// attachment of this terminal to one node's console.
#pragma once

#include <string>
#include <vector>

// Prints one line per running node of the doors in `dirs` (nothing when none runs);
// `named` is the directory as the sysop named it. Returns the exit code.
int ListNodes(const std::vector<std::string>& dirs, const std::string& named);
// Shows node `which` ("1", or "1-2" for a second door on node 1) on this terminal and
// sends its keys, until the door ends or the detach key. Returns the exit code.
int AttachNode(const std::vector<std::string>& dirs, const std::string& named,
               const std::string& which);

// The detach key: Ctrl-] (the usual one of terminal programs).
constexpr unsigned char kDetachKey = 0x1D;
