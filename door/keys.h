// Key input from either side, carrier watch and page pause.
#pragma once

#include <cstdint>

void GetKey(uint8_t& key);
bool KeyWaiting();
bool RemoteReadKey(uint8_t& ch);
void LocalReadKey(uint8_t& ch);
void PagePause();
