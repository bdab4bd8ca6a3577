// Decoding of what a terminal sends for keys into keys as a PC keyboard delivers them:
// plain characters, extended keys (0 followed by a scan code) and Ctrl-Break. Pure: it
// makes no system call, so that it can be tested and fuzzed on byte strings.
//
// Timing stays outside: the caller feeds the bytes each read gives, and says "no more
// bytes for now" (KeyDecoderIdle) when the terminal has sent nothing further for a short
// time. Only then does a lone ESC become the Escape key, and an incomplete sequence end.
//
// Rules:
// - Enter (CR, or LF) gives 13; an LF straight after a CR is the same key and dropped.
//   Backspace (DEL 127 or BS 8) gives 8. Ctrl-C (3) is Ctrl-Break. NUL (Ctrl-@) is the
//   extended key 03h, as on a PC (a plain 0 would start an extended key). Other control
//   codes (TAB, Ctrl-letters) pass as themselves.
// - ESC followed by a letter or digit is ALT with that key; ESC ESC is one Escape key and
//   a new ESC; ESC alone (then idle) is Escape 27.
// - CSI (ESC [) and SS3 (ESC O) sequences of the VT, xterm and linux-console kinds give
//   F1-F12, arrows, Home, End, PgUp, PgDn, Ins, Del, Shift-Tab, as extended keys with
//   the PC scan code; modifiers are ignored. Every other sequence is swallowed whole,
//   never passed on as stray characters. Ctrl-C inside a sequence still breaks.
// - Bytes of 0x80 and up: a complete, valid UTF-8 sequence is a typed character, given as
//   its CP437 byte when the upper half of CP437 has that glyph (printable ASCII as
//   itself), and dropped otherwise. A byte that does not start or finish valid UTF-8 is a
//   key sent with the 8th bit set for ALT: ALT with (byte & 7Fh) when that is a letter or
//   digit, dropped otherwise. So "ALT-C" arrives as E3h or C3h unless a continuation
//   byte follows directly, which makes it UTF-8 text.
#pragma once

#include <cstddef>
#include <cstdint>

enum class KeyKind : uint8_t { kChar, kExtended, kBreak };

struct DecodedKey {
  KeyKind kind;
  uint8_t code;  // the character, or the scan code of an extended key
};

using KeySink = void (*)(DecodedKey key, void* context);

struct KeyDecoder {
  uint8_t state = 0;
  uint8_t len = 0;         // bytes of an escape sequence's parameters collected
  uint8_t seq[24] = {};
  uint8_t utf8Lead = 0;    // first byte of a UTF-8 sequence in progress
  uint8_t utf8Need = 0;    // continuation bytes still to come
  uint32_t codePoint = 0;
  bool afterCr = false;    // the last byte was CR: a following LF is the same Enter
};

void KeyDecoderFeed(KeyDecoder& d, const uint8_t* bytes, size_t count, KeySink sink,
                    void* context);
// Nothing more has arrived for a while: finish what is pending (a lone ESC is Escape).
void KeyDecoderIdle(KeyDecoder& d, KeySink sink, void* context);
// True while bytes are held waiting for the rest of a sequence.
bool KeyDecoderPending(const KeyDecoder& d);

// PC scan code of ALT with a letter (either case) or digit; 0 for other characters.
uint8_t AltScanCode(uint8_t ch);
