// The local console: an in-memory 80 x 25 PC colour text screen (character and attribute
// cells, a window, a cursor and a current attribute), the keyboard queue, the speaker, a
// wait and the time of day. The Linux host draws the cells on the sysop's terminal; the
// tests read them directly. The model reaches the machine under it only through the
// hooks that the linked platform sets (ConsoleSetHost), so it calls nothing above it.
#pragma once

#include <cstdint>

#include "platform/pc/host.h"
#include "platform/pc/text.h"

constexpr int kScreenColumns = 80;
constexpr int kScreenRows = 25;

void ConsoleWindow(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2);
void ConsoleGotoXY(uint8_t column, uint8_t row);   // window-relative, 1-based
uint8_t ConsoleWhereX();
uint8_t ConsoleWhereY();
void ConsoleClear();
// How many clears there have been (a line written before the last one is gone).
uint32_t ConsoleClears();
void ConsoleClearEol();
void ConsoleSetFg(uint8_t colour);
void ConsoleSetBg(uint8_t colour);
uint8_t ConsoleAttr();
void ConsoleSetAttr(uint8_t attr);
void ConsoleWrite(const Text& text);
void ConsoleWrite(uint8_t ch);
void ConsoleWriteLn(const Text& text);
// A line the platform writes for the sysop (a setting it cannot read, a log it cannot
// write), in the middle of whatever the program does: no Ctrl-Break check, which would
// end the program there.
void ConsoleWriteLnNote(const Text& text);
Text ConsoleReadLine();
bool ConsoleKeyPressed();
uint8_t ConsoleReadKey();
void Delay(uint16_t ms);
void Sound(uint16_t hz);
void NoSound();
TimeOfDay GetTimeOfDay();
// The colour text memory: 80 x 25 cells of (character, attribute), row-major.
uint8_t* ScreenBuffer();
void SetCursorShape(uint8_t first, uint8_t last);

// The current window, 1-based screen coordinates.
struct ConsoleWindowRect {
  uint8_t x1, y1, x2, y2;
};
ConsoleWindowRect ConsoleCurrentWindow();

// Keyboard queue, filled by the host: a plain key is one byte, an extended key is 0
// followed by its scan code.
void ConsoleQueueKey(uint8_t ch);
void ConsoleQueueExtendedKey(uint8_t scanCode);
// Bytes the key queue still takes (an extended key takes two).
int ConsoleKeyRoom();
// Ctrl-Break (or Ctrl-C) at the local keyboard: the next ConsoleWrite or ConsoleReadKey
// shows "^C" and a line end and ends the program with exit code 255.
void ConsoleSignalBreak();
bool ConsoleBreakPending();
// A pending break ends the program now, as the next console write would.
void ConsoleCheckBreak();
// The local keyboard is gone for good (end of its input): blocking reads see Enter.
void ConsoleKeyboardGone();

// What the model asks of the machine it runs on, and tells it of what the cells do not
// hold. The platform that is linked (the Linux host, the simulated PC) sets it while the
// program starts, before main; until then the model's outside calls do nothing. The look
// for keys (HostPollKeyboard) is the one call the model makes straight through the seam:
// the door's loops make it thousands of times a second, and on Linux it is a countdown of
// the wait core that the linker inlines; it calls nothing that calls the model.
struct ConsoleHost {
  void (*bell)();                                    // BEL written
  void (*cursorShape)(uint8_t first, uint8_t last);  // SetCursorShape
  void (*waitKeyboard)();  // a read found it empty: block until keys (or the keyboard is gone)
  void (*delay)(uint16_t ms);
  void (*sound)(uint16_t hz);
  void (*noSound)();
  TimeOfDay (*timeOfDay)();
};
void ConsoleSetHost(const ConsoleHost& host);

// Back to the state at program start: blank screen in attribute 7, full window, cursor
// at 1,1, empty key queue. For the tests' fresh runs.
void ConsoleReset();
