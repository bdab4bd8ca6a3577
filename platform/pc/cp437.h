// The PC character set (code page 437) in Unicode: the glyph each byte of the text
// screen shows, and the way back for characters typed on a Unicode terminal.
#pragma once

#include <cstdint>

// The code point drawn for a screen byte. 0x00 and 0x20 are blanks, 0x01-0x1F and 0x7F
// are the PC's glyphs for them, 0xFF is a no-break space: never a control character.
uint16_t Cp437ToUnicode(uint8_t ch);

// The UTF-8 form of that glyph: 1 to 3 bytes at `out`; returns the length.
int Cp437Utf8(uint8_t ch, char* out);

// The nearest printable ASCII character to that glyph (32-126), for a terminal whose
// character set is not UTF-8: printable ASCII as itself, box lines as - | = +, shades and
// blocks as . : % # and the half blocks as _ [ ] ", accented letters without accents.
char Cp437Ascii(uint8_t ch);

// A character typed on the terminal as a PC key: printable ASCII as itself, and the
// upper half's glyphs (accented letters, symbols, box characters) as their byte. The
// glyphs of the control codes and everything else give false (no such PC key).
bool UnicodeToCp437(uint32_t codePoint, uint8_t& ch);
