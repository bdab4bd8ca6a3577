#include "platform/link/link_codec.h"

#include <algorithm>
#include <cstring>

#include "platform/pc/cp437.h"

namespace {

constexpr uint8_t kEsc = 27;
constexpr uint8_t kIac = 0xFF;

// Each byte's form in text: its UTF-8 bytes (up to three, padded to four so that a form
// is stored in one move) and their count, 0 for ESC, which opens a sequence. Controls
// that stay controls, and printable ASCII, are themselves.
struct Form {
  uint8_t b[4];
  uint8_t len;
};

struct FormTable {
  Form f[256];
  Form telnet[256];  // the same, with 0xFF (doubled on telnet) also leaving the fast loop
  FormTable() : f{}, telnet{} {
    for (int c = 0; c < 256; ++c) {
      Form& x = f[c];
      const bool control = c == 7 || c == 8 || c == 9 || c == 10 || c == 12 || c == 13;
      if (c == kEsc) {
        x.len = 0;
      } else if (control) {
        x.len = 1;
        x.b[0] = static_cast<uint8_t>(c);
      } else {
        char u[3];
        x.len = static_cast<uint8_t>(Cp437Utf8(static_cast<uint8_t>(c), u));
        for (int k = 0; k < x.len; ++k) x.b[k] = static_cast<uint8_t>(u[k]);
      }
      telnet[c] = x;
    }
    telnet[kIac].len = 0;
  }
};

const FormTable& Forms() {
  static const FormTable table;
  return table;
}

// A parameter byte of a control sequence (digits, ";", "?" ...) or an intermediate one.
inline bool SequenceBody(uint8_t c) { return c >= 0x20 && c < 0x40; }

}  // namespace

Utf8Encoded Utf8Encode(Utf8OutState& st, const uint8_t* in, size_t n, uint8_t* out,
                       size_t room, bool iacDoubled) {
  using P = Utf8OutState::Phase;
  const Form* forms = iacDoubled ? Forms().telnet : Forms().f;
  size_t i = 0, o = 0;
  P phase = st.phase;
  while (i < n) {
    if (phase == P::kText) {
      // Text is most of every screen: one table move per byte, whatever the byte is, for
      // as many bytes as surely have room; ESC and a telnet-escaped 0xFF leave the loop.
      for (;;) {
        const size_t end = std::min(n, i + (room - o) / sizeof(Form::b));
        const size_t from = i;
        while (i < end) {
          const Form& f = forms[in[i]];
          if (f.len == 0) break;
          std::memcpy(out + o, f.b, sizeof f.b);
          o += f.len;
          ++i;
        }
        if (i < end || i == from) break;
      }
      if (i == n) break;
      const uint8_t c = in[i];
      const Form& f = Forms().f[c];
      if (f.len == 0) {
        // A whole control sequence in the input (the usual case) is copied at once.
        size_t j = i + 1;
        if (j < n && in[j] == '[') {
          ++j;
          while (j < n && SequenceBody(in[j])) ++j;
          if (j < n && in[j] >= 0x40 && in[j] <= 0x7E && room - o > j - i) {
            std::memcpy(out + o, in + i, j + 1 - i);
            o += j + 1 - i;
            i = j + 1;
            continue;
          }
        }
        if (o == room) break;
        out[o++] = c;
        ++i;
        phase = P::kEsc;
        continue;
      }
      if (room - o < f.len) break;
      for (int k = 0; k < f.len; ++k) out[o++] = f.b[k];
      // A telnet-escaped 0xFF is two bytes for one character.
      i += (iacDoubled && c == kIac && i + 1 < n && in[i + 1] == kIac) ? 2 : 1;
      continue;
    }
    if (phase == P::kCsi) {
      // The parameters of a sequence pass in one run.
      while (i < n && o < room && SequenceBody(in[i])) out[o++] = in[i++];
      if (i == n || o == room) break;
    }
    // Inside a sequence everything passes as it is (on telnet a 0xFF stays doubled).
    const uint8_t c = in[i];
    const size_t len = (iacDoubled && c == kIac && i + 1 < n && in[i + 1] == kIac) ? 2 : 1;
    if (room - o < len) break;
    out[o++] = c;
    if (len == 2) out[o++] = c;
    i += len;
    if (c == kEsc) {
      phase = P::kEsc;
    } else if (c == 0x18 || c == 0x1A) {
      phase = P::kText;  // CAN and SUB cancel a sequence
    } else if (c < 0x20 || c >= 0x80) {
      // A control inside a sequence is carried out by the terminal and the sequence
      // goes on; a byte of the upper half is taken into it, as the PC does.
    } else if (phase == P::kEsc) {
      if (c == '[')
        phase = P::kCsi;
      else if (c >= 0x30)
        phase = P::kText;  // the final of a two-character sequence (ESC 7, ESC c...)
    } else if (c >= 0x40) {
      phase = P::kText;  // the final of a control sequence
    }
  }
  st.phase = phase;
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
