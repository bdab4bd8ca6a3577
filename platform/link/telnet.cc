#include "platform/link/telnet.h"

#include <cstring>
#include <initializer_list>

namespace {

bool WeSupport(uint8_t opt) {
  return opt == kTelnetOptBinary || opt == kTelnetOptEcho || opt == kTelnetOptSga;
}
// The client may send binary, suppress go-ahead and tell its terminal type; its echo
// would double every key.
bool TheySupport(uint8_t opt) {
  return opt == kTelnetOptBinary || opt == kTelnetOptSga || opt == kTelnetOptTtype;
}

struct Out {
  uint8_t* p;
  size_t n = 0;
  void Put(uint8_t verb, uint8_t opt) {
    p[n++] = kTelnetIac;
    p[n++] = verb;
    p[n++] = opt;
  }
  void AskTermType() {
    for (uint8_t b :
         {kTelnetIac, kTelnetSb, kTelnetOptTtype, kTelnetTtypeSend, kTelnetIac, kTelnetSe})
      p[n++] = b;
  }
};

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// The client may tell its terminal type now: ask for the first name.
void OnTermTypeAgreed(TelnetState& st, Out& reply) {
  if (!st.termTypeDone) reply.AskTermType();
}

// A name has come (IAC SB TTYPE IS name IAC SE). A client goes through its names one per
// request and repeats the last one at the end of its list.
void OnTermTypeName(TelnetState& st, const uint8_t* name, size_t len, Out& reply) {
  if (st.termTypeDone) return;
  if (len > kTelnetTermTypeMax) len = kTelnetTermTypeMax;
  char got[kTelnetTermTypeMax + 1];
  for (size_t i = 0; i < len; ++i) got[i] = name[i] ? static_cast<char>(name[i]) : ' ';
  got[len] = 0;
  const bool repeated = st.termTypeNames > 0 && std::strcmp(got, st.termType) == 0;
  std::memcpy(st.termType, got, len + 1);
  ++st.termTypeNames;
  if (TelnetTermTypeSaysUtf8(got)) st.termTypeUtf8 = true;
  st.termTypeDone = repeated || st.termTypeUtf8 || st.termTypeNames >= kTelnetTermTypeAsks;
  if (!st.termTypeDone && st.them[kTelnetOptTtype] == TelnetOption::kYes) reply.AskTermType();
}

// The peer turns an option off (DONT or WONT), on either side: an option that was on is
// acknowledged with our own refusal (WONT or DONT), one being negotiated is simply off.
void OnRefused(TelnetOption& s, uint8_t ack, uint8_t opt, Out& reply) {
  if (s == TelnetOption::kYes) reply.Put(ack, opt);
  s = TelnetOption::kNo;
}

// The client asks us to start (DO) or stop (DONT) an option.
void OnDoDont(TelnetState& st, bool enable, uint8_t opt, Out& reply) {
  TelnetOption& s = st.us[opt];
  if (enable) {
    switch (s) {
      case TelnetOption::kNo:
        if (WeSupport(opt)) {
          s = TelnetOption::kYes;
          reply.Put(kTelnetWill, opt);
        } else {
          reply.Put(kTelnetWont, opt);
        }
        break;
      case TelnetOption::kWantYes:
        s = TelnetOption::kYes;
        break;
      case TelnetOption::kWantNo:
        s = TelnetOption::kNo;
        break;  // refused our stop; give up
      case TelnetOption::kYes:
        break;
    }
  } else {
    OnRefused(s, kTelnetWont, opt, reply);
  }
}

// The client offers (WILL) or refuses (WONT) to perform an option.
void OnWillWont(TelnetState& st, bool enable, uint8_t opt, Out& reply) {
  TelnetOption& s = st.them[opt];
  if (enable) {
    switch (s) {
      case TelnetOption::kNo:
        if (TheySupport(opt)) {
          s = TelnetOption::kYes;
          reply.Put(kTelnetDo, opt);
          if (opt == kTelnetOptTtype) OnTermTypeAgreed(st, reply);
        } else {
          reply.Put(kTelnetDont, opt);
        }
        break;
      case TelnetOption::kWantYes:
        s = TelnetOption::kYes;
        if (opt == kTelnetOptTtype) OnTermTypeAgreed(st, reply);
        break;
      case TelnetOption::kWantNo:
        s = TelnetOption::kNo;
        break;
      case TelnetOption::kYes:
        break;
    }
  } else {
    if (opt == kTelnetOptTtype) st.termTypeDone = true;  // no name will come
    OnRefused(s, kTelnetDont, opt, reply);
  }
}

// The first byte of a sub-negotiation is its option; of a terminal type the rest is kept
// (as far as there is room: a longer name is cut).
void SubByte(TelnetState& st, uint8_t c) {
  if (st.subLen == 0)
    st.subOpt = c;
  else if (st.subLen - 1u < sizeof st.sub)
    st.sub[st.subLen - 1] = c;
  if (st.subLen < 0xFFFF) ++st.subLen;
}

}  // namespace

size_t TelnetOpen(TelnetState& st, uint8_t* out) {
  st = TelnetState{};
  Out o{out};
  for (uint8_t opt : {kTelnetOptEcho, kTelnetOptSga, kTelnetOptBinary}) {
    st.us[opt] = TelnetOption::kWantYes;
    o.Put(kTelnetWill, opt);
  }
  for (uint8_t opt : {kTelnetOptBinary, kTelnetOptTtype}) {
    st.them[opt] = TelnetOption::kWantYes;
    o.Put(kTelnetDo, opt);
  }
  return o.n;
}

void TelnetListen(TelnetState& st) {
  st = TelnetState{};
  st.speaks = false;
}

bool TelnetTermTypeSaysUtf8(const char* name) {
  char up[kTelnetTermTypeMax + 1];
  size_t n = 0;
  for (; name[n] && n < kTelnetTermTypeMax; ++n) up[n] = Upper(name[n]);
  up[n] = 0;
  if (std::strstr(up, "UTF-8") || std::strstr(up, "UTF8")) return true;
  // A capability report: "MTTS " and a decimal bit field, in which 4 is UTF-8.
  if (std::strncmp(up, "MTTS ", 5) != 0 || up[5] == 0) return false;
  unsigned long bits = 0;
  for (const char* p = up + 5; *p; ++p) {
    if (*p < '0' || *p > '9' || bits > 100000000) return false;
    bits = bits * 10 + static_cast<unsigned long>(*p - '0');
  }
  return (bits & 4) != 0;
}

TelnetDecoded TelnetDecode(TelnetState& st, const uint8_t* in, size_t n, uint8_t* data,
                           uint8_t* reply) {
  using P = TelnetState::Phase;
  size_t d = 0;
  Out r{reply};
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = in[i];
    switch (st.phase) {
      case P::kCr:
        st.phase = P::kData;
        if (c == 0 || c == '\n') break;  // CR NUL and CR LF are each one CR: one Enter
        [[fallthrough]];
      case P::kData:
        if (c == kTelnetIac && !st.speaks && i + 2 < n && in[i + 1] >= kTelnetSb &&
            in[i + 1] <= kTelnetDont)
          st.speaks = true;  // a negotiation or a sub-negotiation: the peer speaks telnet
        if (c == kTelnetIac && st.speaks) {
          st.phase = P::kIac;
        } else {
          data[d++] = c;
          if (c == '\r') st.phase = P::kCr;
        }
        break;
      case P::kIac:
        if (c == kTelnetIac) {
          data[d++] = c;
          st.phase = P::kData;
        } else if (c >= kTelnetWill) {  // WILL, WONT, DO, DONT
          st.verb = c;
          st.phase = P::kVerb;
        } else if (c == kTelnetSb) {
          st.phase = P::kSub;
          st.subLen = 0;
        } else {
          st.phase = P::kData;  // NOP, GA, AYT and the like carry nothing for the door
        }
        break;
      case P::kVerb:
        if (st.verb == kTelnetDo || st.verb == kTelnetDont)
          OnDoDont(st, st.verb == kTelnetDo, c, r);
        else
          OnWillWont(st, st.verb == kTelnetWill, c, r);
        st.phase = P::kData;
        break;
      case P::kSub:  // sub-negotiation: collected to IAC SE, only a terminal type is used
        if (c == kTelnetIac)
          st.phase = P::kSubIac;
        else
          SubByte(st, c);
        break;
      case P::kSubIac:
        if (c == kTelnetSe) {
          st.phase = P::kData;
          if (st.subLen >= 2 && st.subOpt == kTelnetOptTtype && st.sub[0] == kTelnetTtypeIs)
            OnTermTypeName(st, st.sub + 1, st.subLen - 2u, r);
        } else {
          st.phase = P::kSub;
          if (c == kTelnetIac) SubByte(st, c);  // IAC IAC inside is the byte 255
        }
        break;
    }
  }
  return {d, r.n};
}

size_t TelnetEscape(const uint8_t* in, size_t n, uint8_t* out) {
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    out[o++] = in[i];
    if (in[i] == kTelnetIac) out[o++] = kTelnetIac;
  }
  return o;
}
