#include "platform/link/link_codec.h"

#include <cstring>
#include <initializer_list>

#include "platform/pc/cp437.h"

namespace {

constexpr uint8_t kEsc = 27;
constexpr uint8_t kIac = 0xFF;

using Phase = Utf8OutState::Phase;

// A parameter byte of a control sequence (digits, ";", "?" ...) or an intermediate one.
constexpr bool SequenceBody(uint8_t c) { return c >= 0x20 && c < 0x40; }

// The phase after byte `c` inside a sequence (after ESC, or after ESC [).
Phase AfterInSequence(Phase p, uint8_t c) {
  if (c == kEsc) return Phase::kEsc;
  if (c == 0x18 || c == 0x1A) return Phase::kText;  // CAN and SUB cancel a sequence
  // A control inside a sequence is carried out by the terminal and the sequence goes
  // on; a byte of the upper half is taken into it, as the PC does.
  if (c < 0x20 || c >= 0x80) return p;
  if (p == Phase::kEsc) {
    if (c == '[') return Phase::kCsi;
    // The final of a two-character sequence (ESC 7, ESC c...); before it, intermediates.
    return c >= 0x30 ? Phase::kText : Phase::kEsc;
  }
  return SequenceBody(c) ? Phase::kCsi : Phase::kText;  // the final of a control sequence
}

constexpr int Row(Phase p) { return static_cast<int>(p) * 256; }

Utf8Form MakeForm(const uint8_t* b, int len, Phase next) {
  Utf8Form f{};
  for (int k = 0; k < len; ++k) f.b[k] = b[k];
  f.len = static_cast<uint8_t>(len);
  f.next = static_cast<uint32_t>(Row(next));
  return f;
}

struct FormTables {
  Utf8Forms plain, telnet;
  FormTables() : plain{}, telnet{} {
    for (int i = 0; i < 256; ++i) {
      const uint8_t c = static_cast<uint8_t>(i);
      // Text: controls that a terminal carries out, and printable ASCII, are themselves;
      // ESC opens a sequence.
      const bool control = c == 7 || c == 8 || c == 9 || c == 10 || c == 12 || c == 13;
      if (c == kEsc || control) {
        plain.f[c] = MakeForm(&c, 1, c == kEsc ? Phase::kEsc : Phase::kText);
      } else {
        char u[3];
        const int len = Cp437Utf8(c, u);
        plain.f[c] = MakeForm(reinterpret_cast<const uint8_t*>(u), len, Phase::kText);
      }
      // Inside a sequence everything passes as it is.
      for (Phase p : {Phase::kEsc, Phase::kCsi})
        plain.f[Row(p) + c] = MakeForm(&c, 1, AfterInSequence(p, c));
    }
    telnet = plain;
    const uint8_t pair[2] = {kIac, kIac};
    for (Phase p : {Phase::kEsc, Phase::kCsi}) telnet.f[Row(p) + kIac] = MakeForm(pair, 2, p);
  }
};

const FormTables& Tables() {
  static const FormTables tables;
  return tables;
}

}  // namespace

const Utf8Forms& Utf8OutForms(bool telnet) { return telnet ? Tables().telnet : Tables().plain; }

Utf8Encoded Utf8Encode(Utf8OutState& st, const uint8_t* in, size_t n, uint8_t* out, size_t room,
                       bool iacDoubled) {
  const Utf8Forms& plain = Utf8OutForms(false);
  const Utf8Forms& telnet = Utf8OutForms(true);
  size_t i = 0, o = 0;
  while (i < n) {
    const uint8_t c = in[i];
    // A telnet-escaped 0xFF is two bytes for one character; a lone one is as it came.
    const bool pair = iacDoubled && c == kIac && i + 1 < n && in[i + 1] == kIac;
    const Utf8Forms& forms = pair ? telnet : plain;
    if (room - o >= kUtf8PutRoom) {
      o += Utf8Put(st, forms, c, out + o);
    } else {
      // The last bytes of room: through a scratch word, and only a form that fits.
      uint8_t word[kUtf8PutRoom];
      Utf8OutState next = st;
      const size_t len = Utf8Put(next, forms, c, word);
      if (len > room - o) break;
      std::memcpy(out + o, word, len);
      o += len;
      st = next;
    }
    i += pair ? 2 : 1;
  }
  return {i, o};
}

size_t Utf8Decode(Utf8InState& st, const uint8_t* in, size_t n, uint8_t* out) {
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = in[i];
    if (st.need > 0) {
      if ((c & 0xC0) == 0x80) {
        st.code = (st.code << 6) | (c & 0x3F);
        if (--st.need > 0) continue;
        const uint32_t cp = st.code;
        // Overlong forms, surrogates and values past Unicode are invalid.
        const bool valid = !(st.len == 2 && cp < 0x80) && !(st.len == 3 && cp < 0x800) &&
                           !(st.len == 4 && cp < 0x10000) && !(cp >= 0xD800 && cp < 0xE000) &&
                           cp <= 0x10FFFF;
        uint8_t ch;
        if (valid && UnicodeToCp437(cp, ch)) out[o++] = ch;
        continue;
      }
      st.need = 0;  // the sequence broke off: it is dropped, this byte read afresh
    }
    if (c < 0x80) {
      out[o++] = c;
    } else if (c >= 0xC2 && c <= 0xDF) {
      st.code = c & 0x1F;
      st.need = 1;
      st.len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      st.code = c & 0x0F;
      st.need = 2;
      st.len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      st.code = c & 0x07;
      st.need = 3;
      st.len = 4;
    }
    // Anything else (a stray continuation byte, C0, C1, F5-FF) starts nothing.
  }
  return o;
}

size_t EnterJoin(EnterState& st, bool carried, uint8_t* p, size_t n) {
  if (n == 0) return 0;
  bool afterCr = st.afterCr && carried;
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = p[i];
    if (!((c == '\n' || c == 0) && afterCr)) p[o++] = c;
    afterCr = c == '\r';
  }
  st.afterCr = afterCr;
  return o;
}
