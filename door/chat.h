// Sysop chat, started with ALT-C while the door waits for a key.
#pragma once

void SysopChat();
