// Key input from either side, carrier watch and page pause.
#pragma once

#include <cstdint>

void GetKey(uint8_t& key);
bool KeyWaiting();
// Calls KeyWaiting until it has taken a key: the wait of the door's prompts.
void WaitForKeyPress();
bool RemoteReadKey(uint8_t& ch);
void LocalReadKey(uint8_t& ch);
void PagePause();
// The carrier is gone: the sysop is told, and the program ends through the exit handler.
[[noreturn]] void CallerHungUp();
// What a wait for a key keeps doing while a send waits on a caller who does not take
// output: the sysop's Ctrl-Break, the status line and its time limit.
void WatchWhileSending();
