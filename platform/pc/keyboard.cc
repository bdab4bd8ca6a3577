/*
 * Turns terminal bytes into PC keys with a state machine that takes one byte at a time.
 * KeyDecoderFeed hands each byte to Step, which acts on the current state; plain bytes go through
 * Ground, and finished escape sequences go to a dispatcher that looks up the scan code. All
 * progress lives in KeyDecoder, so a sequence may be split over several calls. The caller must
 * report a pause through KeyDecoderIdle, or a lone ESC stays held until the next byte.
 */
#include "platform/pc/keyboard.h"

#include "platform/pc/cp437.h"

namespace {

// kGround must stay first, because a fresh KeyDecoder starts with state 0.
enum State : uint8_t { kGround, kEsc, kCsi, kCsiBracket, kSs3, kUtf8, kSwallow };

// Scan codes of ALT-A .. ALT-Z.
constexpr uint8_t kAltLetter[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                    0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                    0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};

// TildeKey and LetterKey add to kF1 and so rely on F1 to F10 being consecutive; F11 and F12 lie
// apart.
constexpr uint8_t kF1 = 0x3B, kHome = 0x47, kUp = 0x48, kPgUp = 0x49, kLeft = 0x4B,
                  kRight = 0x4D, kEnd = 0x4F, kDown = 0x50, kPgDn = 0x51, kIns = 0x52,
                  kDel = 0x53, kF11 = 0x85, kF12 = 0x86, kShiftTab = 0x0F, kCtrlAt = 0x03;

// The sink runs in the middle of Step, at times before the state is reset, so it must not feed the
// same decoder.
struct Out {
  KeySink sink;
  void* context;
  void Char(uint8_t c) const { sink({KeyKind::kChar, c}, context); }
  void Ext(uint8_t s) const { sink({KeyKind::kExtended, s}, context); }
  void Break() const { sink({KeyKind::kBreak, 0}, context); }
};

void Meta(uint8_t b, const Out& out) {
  uint8_t scan = AltScanCode(static_cast<uint8_t>(b & 0x7F));
  if (scan) out.Ext(scan);
}

// First and second numeric parameters of a sequence (0 when absent); false when the
// parameters hold anything but digits and ';' (private markers: reports, not keys).
bool Params(const KeyDecoder& d, int& p1, int& p2) {
  p1 = p2 = 0;
  int* p = &p1;
  for (int i = 0; i < d.len; ++i) {
    uint8_t c = d.seq[i];
    if (c >= '0' && c <= '9') {
      // The cap keeps a long run of digits from overflowing: 999 can still grow to 9999, and then
      // further digits are ignored.
      if (*p < 1000) *p = *p * 10 + (c - '0');
    } else if (c == ';') {
      if (p == &p2) return true;  // a third parameter: ignore it
      p = &p2;
    } else {
      return false;
    }
  }
  return true;
}

uint8_t LetterKey(uint8_t final) {
  switch (final) {
    case 'A': return kUp;
    case 'B': return kDown;
    case 'C': return kRight;
    case 'D': return kLeft;
    case 'H': return kHome;
    case 'F': return kEnd;
    case 'P': return kF1;
    case 'Q': return kF1 + 1;
    case 'R': return kF1 + 2;
    case 'S': return kF1 + 3;
    default: return 0;
  }
}

uint8_t TildeKey(int p1) {
  switch (p1) {
    case 1: case 7: return kHome;
    case 2: return kIns;
    case 3: return kDel;
    case 4: case 8: return kEnd;
    case 5: return kPgUp;
    case 6: return kPgDn;
    // 15 gives 3Bh + 4 = 3Fh, F5. The numbering skips 16, so the next group starts at 17 with 40h,
    // F6.
    case 11: case 12: case 13: case 14: case 15: return static_cast<uint8_t>(kF1 + p1 - 11);
    case 17: case 18: case 19: case 20: case 21: return static_cast<uint8_t>(kF1 + 5 + p1 - 17);
    case 23: return kF11;
    case 24: return kF12;
    default: return 0;
  }
}

void DispatchCsi(const KeyDecoder& d, uint8_t final, const Out& out) {
  int p1, p2;
  if (!Params(d, p1, p2)) return;
  uint8_t scan = 0;
  if (final == '~') {
    scan = TildeKey(p1);
  } else if (final == 'Z') {
    scan = kShiftTab;
  } else {
    // F1-F4 as CSI letters only in their modified form CSI 1;m P (a report has a row).
    if (final >= 'P' && final <= 'S' && p1 > 1) return;
    scan = LetterKey(final);
  }
  if (scan) out.Ext(scan);
}

void DispatchSs3(const KeyDecoder& d, uint8_t final, const Out& out) {
  int p1, p2;
  if (!Params(d, p1, p2)) return;
  if (final == 'M') {  // keypad Enter in application mode
    out.Char(13);
    return;
  }
  uint8_t scan = LetterKey(final);
  if (scan) out.Ext(scan);
}

void Step(KeyDecoder& d, uint8_t b, const Out& out);

// A control byte inside an escape sequence ends it: the sequence is dropped, but Ctrl-C
// still breaks and ESC starts a new sequence.
void AbortSequence(KeyDecoder& d, uint8_t b, const Out& out) {
  // Other bytes that land here, such as CR, are lost with the sequence. The old d.len may stay,
  // since the kEsc step zeroes it before its next use.
  d.state = kGround;
  if (b == 3) out.Break();
  if (b == 27) d.state = kEsc;
}

void Ground(KeyDecoder& d, uint8_t b, const Out& out) {
  // The flag is read before it is replaced, so it covers one byte only: CR LF LF gives two Enters.
  bool wasCr = d.afterCr;
  d.afterCr = (b == 13);
  if (b == 10 && wasCr) return;
  switch (b) {
    case 0: out.Ext(kCtrlAt); return;
    case 3: out.Break(); return;
    case 10: case 13: out.Char(13); return;
    case 8: case 127: out.Char(8); return;
    case 27: d.state = kEsc; return;
    default: break;
  }
  if (b < 0x80) {
    out.Char(b);
    return;
  }
  // Bytes 80h to C1h and F5h up cannot start valid UTF-8, so they fall through to Meta.
  if (b >= 0xC2 && b <= 0xF4) {
    d.state = kUtf8;
    d.utf8Lead = b;
    d.utf8Need = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
    d.codePoint = b & (b >= 0xF0 ? 0x07 : b >= 0xE0 ? 0x0F : 0x1F);
    return;
  }
  Meta(b, out);
}

void Step(KeyDecoder& d, uint8_t b, const Out& out) {
  switch (d.state) {
    case kGround:
      Ground(d, b, out);
      return;
    case kEsc:
      // Reset first, so that an unmatched byte leaves the decoder in the ground state and Ground,
      // called below, can set a new one.
      d.state = kGround;
      d.len = 0;
      if (b == '[') {
        d.state = kCsi;
      } else if (b == 'O') {
        d.state = kSs3;
      } else if (b == 27) {
        out.Char(27);
        d.state = kEsc;
      } else if (AltScanCode(b)) {
        out.Ext(AltScanCode(b));
      } else if (b == 3) {
        out.Break();
      } else if (b >= 0x80) {
        out.Char(27);
        Ground(d, b, out);
      }
      // anything else after ESC: an unknown ALT key, swallowed
      return;
    case kCsi:
    case kSs3:
      if (d.state == kCsi && d.len == 0 && b == '[') {
        d.state = kCsiBracket;
      } else if (b >= 0x20 && b <= 0x3F) {
        // The 25th parameter byte does not fit, and the rest of the sequence is then swallowed up
        // to its final byte without giving a key.
        if (d.len < sizeof d.seq)
          d.seq[d.len++] = b;
        else
          d.state = kSwallow;
      } else if (b >= 0x40 && b <= 0x7E) {
        if (d.state == kCsi)
          DispatchCsi(d, b, out);
        else
          DispatchSs3(d, b, out);
        d.state = kGround;
      } else {
        AbortSequence(d, b, out);
      }
      return;
    case kCsiBracket:  // linux console: ESC [ [ A..E are F1..F5
      if (b >= 'A' && b <= 'E')
        out.Ext(static_cast<uint8_t>(kF1 + (b - 'A')));
      if (b < 0x20 || b >= 0x7F)
        AbortSequence(d, b, out);
      else
        d.state = kGround;
      return;
    case kSwallow:
      if (b >= 0x40 && b <= 0x7E)
        d.state = kGround;
      else if (b < 0x20 || b >= 0x7F)
        AbortSequence(d, b, out);
      return;
    case kUtf8:
      if ((b & 0xC0) == 0x80) {
        // Each continuation byte adds six bits: C3h A9h starts with 3 and becomes 3 * 64 + 29h =
        // E9h.
        d.codePoint = (d.codePoint << 6) | (b & 0x3F);
        if (--d.utf8Need == 0) {
          d.state = kGround;
          uint8_t ch;
          if (UnicodeToCp437(d.codePoint, ch)) out.Char(ch);
        }
        return;
      }
      d.state = kGround;
      // The lead was no UTF-8 after all: E3h followed by "x" gives ALT-C and then "x".
      // Continuation bytes already taken are lost.
      Meta(d.utf8Lead, out);
      Ground(d, b, out);
      return;
    default:
      d.state = kGround;
      return;
  }
}

}  // namespace

uint8_t AltScanCode(uint8_t ch) {
  if (ch >= 'a' && ch <= 'z') return kAltLetter[ch - 'a'];
  if (ch >= 'A' && ch <= 'Z') return kAltLetter[ch - 'A'];
  // "1" gives 78h and "9" gives 80h; "0" comes after "9", hence its own case.
  if (ch >= '1' && ch <= '9') return static_cast<uint8_t>(0x78 + (ch - '1'));
  if (ch == '0') return 0x81;
  return 0;
}

void KeyDecoderFeed(KeyDecoder& d, const uint8_t* bytes, size_t count, KeySink sink,
                    void* context) {
  const Out out{sink, context};
  for (size_t i = 0; i < count; ++i) Step(d, bytes[i], out);
}

void KeyDecoderIdle(KeyDecoder& d, KeySink sink, void* context) {
  const Out out{sink, context};
  switch (d.state) {
    case kEsc:
      out.Char(27);
      break;
    case kSs3:  // ESC O alone is ALT-O
      if (d.len == 0) out.Ext(AltScanCode('O'));
      break;
    case kUtf8:
      Meta(d.utf8Lead, out);
      break;
    default:
      break;  // an unfinished sequence is dropped
  }
  d.state = kGround;
  d.len = 0;
  // After a pause an LF counts as an Enter of its own.
  d.afterCr = false;
}

// A remembered CR does not count as pending, since its Enter has already gone out.
bool KeyDecoderPending(const KeyDecoder& d) { return d.state != kGround; }
