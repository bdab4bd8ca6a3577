// What the serial layer does to the bytes of a caller's link beyond moving them: the
// PC character set as UTF-8 for a caller whose terminal speaks it (both ways), and Enter
// sent as CR LF taken as one key. Pure byte work with state that carries across calls,
// so that a character or a line end split between two reads or two writes comes out as
// if it came whole; no system calls, so it can be fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// ---- out: the PC's bytes as UTF-8

// Where the encoder stands in the door's output: in text, after ESC, or inside a control
// sequence (ESC [ ... final). Kept as where that phase's forms start in the table.
struct Utf8OutState {
  enum class Phase : uint8_t { kText, kEsc, kCsi };
  uint16_t row = 0;  // phase × 256
};

// The most bytes one input byte becomes.
constexpr size_t kUtf8OutMax = 3;

// Every byte's form in every phase, looked up once per byte: its bytes (up to three,
// stored as one 4-byte move whose last byte is scratch), their count and the row of the
// phase after it, so that one byte costs a load and a store, with no branch.
struct Utf8Form {
  uint8_t b[3];
  uint8_t len;
  uint32_t next;  // the next byte's row
};
struct Utf8Forms {
  Utf8Form f[3 * 256];
};
// The forms for a link; on telnet (`telnet`) a 0xFF inside an escape sequence goes out
// doubled, while outside one it is a glyph, which UTF-8 never writes as 0xFF.
const Utf8Forms& Utf8OutForms(bool telnet);

// Room Utf8Put needs at `out`: the form's bytes and the scratch byte of its move.
constexpr size_t kUtf8PutRoom = 4;

// One byte of the door's output (not telnet-escaped) at `out`, which has kUtf8PutRoom
// bytes; returns how many of them belong to the output.
inline size_t Utf8Put(Utf8OutState& st, const Utf8Forms& forms, uint8_t c, uint8_t* out) {
  // Copied out first: the store through `out` may alias anything, and the form should
  // stay in registers rather than be read again after it.
  const Utf8Form& f = forms.f[size_t{st.row} + c];
  uint32_t word;  // b and len: the len byte is the scratch
  std::memcpy(&word, &f, sizeof word);
  const size_t len = f.len;
  st.row = static_cast<uint16_t>(f.next);
  std::memcpy(out, &word, sizeof word);
  return len;
}

struct Utf8Encoded {
  size_t taken;    // bytes of `in` consumed
  size_t written;  // bytes written to `out`
};

// Translates the door's CP437 bytes for a UTF-8 terminal. Outside escape sequences every
// byte the PC draws as a glyph becomes that glyph (the upper half, NUL as a blank, and
// the control codes other than BEL, BS, TAB, LF, FF, CR and ESC, which stay controls);
// the bytes of an escape sequence pass unchanged. Stops before a character that does not
// fit in `room`. With `iacDoubled` the input is telnet-escaped (every 0xFF doubled) and
// each pair is one character; a pair is never split. The same forms as Utf8Put's.
Utf8Encoded Utf8Encode(Utf8OutState& st, const uint8_t* in, size_t n, uint8_t* out, size_t room,
                       bool iacDoubled);

// ---- in: a UTF-8 terminal's characters as the PC's bytes

struct Utf8InState {
  uint32_t code = 0;  // the character being collected
  uint8_t need = 0;   // continuation bytes still to come
  uint8_t len = 0;    // length of the whole sequence
};

// Decodes `n` bytes from the caller into CP437 at `out` (which may be `in`: the output is
// never longer). ASCII passes as itself, controls included; a character with a PC byte
// becomes that byte; one without, and every invalid or truncated sequence, is dropped.
// A byte that cannot continue a sequence ends it and is read afresh, so a broken
// sequence never takes the keys after it. Returns the bytes written.
size_t Utf8Decode(Utf8InState& st, const uint8_t* in, size_t n, uint8_t* out);

// ---- in: Enter as CR LF or CR NUL

struct EnterState {
  bool afterCr = false;  // the last byte seen was a CR
};

// Drops every LF or NUL that directly follows a CR in `p` (in place), so that a terminal
// that sends Enter as CR LF, or a board's relay that passes on telnet's CR NUL, gives one
// key; a lone LF or NUL stays. An LF or NUL at the start of `p` follows the CR that ended
// the previous piece only when `carried` says it still counts (it came soon enough after
// it). Returns the new length.
size_t EnterJoin(EnterState& st, bool carried, uint8_t* p, size_t n);
