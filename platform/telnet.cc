/*
 * Keeps one connection's protocol state in a TelnetState that the caller owns. TelnetOpen resets
 * it and marks its opening requests as wanted. TelnetDecode then moves st.phase on with each
 * received byte, copies caller data out and passes finished commands to OnDoDont or OnWillWont,
 * which update the option's state and may append an answer through Out. TelnetOpen belongs before
 * the first decode, since it wipes any state already reached; TelnetEscape uses none.
 */
#include "platform/telnet.h"

#include <initializer_list>

namespace {

bool WeSupport(uint8_t opt) {
  return opt == kTelnetOptBinary || opt == kTelnetOptEcho || opt == kTelnetOptSga;
}
// The client may send binary and suppress go-ahead; its echo would double every key.
bool TheySupport(uint8_t opt) { return opt == kTelnetOptBinary || opt == kTelnetOptSga; }

// Appends without a bounds check: the buffer behind p must have room for three bytes per Put.
struct Out {
  uint8_t* p;
  size_t n = 0;
  void Put(uint8_t verb, uint8_t opt) {
    p[n++] = kTelnetIac;
    p[n++] = verb;
    p[n++] = opt;
  }
};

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
          // The state stays kNo, so a repeated request for an unsupported option is refused again
          // each time.
          reply.Put(kTelnetWont, opt);
        }
        break;
      // This DO answers our own WILL. Replying to it could set both ends acknowledging each other
      // without end.
      case TelnetOption::kWantYes: s = TelnetOption::kYes; break;
      case TelnetOption::kWantNo: s = TelnetOption::kNo; break;  // refused our stop; give up
      case TelnetOption::kYes: break;
    }
  } else {
    switch (s) {
      case TelnetOption::kYes:
        s = TelnetOption::kNo;
        reply.Put(kTelnetWont, opt);
        break;
      case TelnetOption::kWantYes:
      case TelnetOption::kWantNo: s = TelnetOption::kNo; break;
      case TelnetOption::kNo: break;
    }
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
        } else {
          reply.Put(kTelnetDont, opt);
        }
        break;
      case TelnetOption::kWantYes: s = TelnetOption::kYes; break;
      case TelnetOption::kWantNo: s = TelnetOption::kNo; break;
      case TelnetOption::kYes: break;
    }
  } else {
    switch (s) {
      case TelnetOption::kYes:
        s = TelnetOption::kNo;
        reply.Put(kTelnetDont, opt);
        break;
      case TelnetOption::kWantYes:
      case TelnetOption::kWantNo: s = TelnetOption::kNo; break;
      case TelnetOption::kNo: break;
    }
  }
}

}  // namespace

size_t TelnetOpen(TelnetState& st, uint8_t* out) {
  st = TelnetState{};
  Out o{out};
  for (uint8_t opt : {kTelnetOptEcho, kTelnetOptSga, kTelnetOptBinary}) {
    st.us[opt] = TelnetOption::kWantYes;
    o.Put(kTelnetWill, opt);
  }
  // Each direction of binary has its own state. Three WILLs and this DO, at 3 bytes each, make the
  // 12 of kTelnetGreetingMax.
  st.them[kTelnetOptBinary] = TelnetOption::kWantYes;
  o.Put(kTelnetDo, kTelnetOptBinary);
  return o.n;
}

TelnetDecoded TelnetDecode(TelnetState& st, const uint8_t* in, size_t n, uint8_t* data,
                           uint8_t* reply) {
  using P = TelnetState::Phase;
  size_t d = 0;
  Out r{reply};
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = in[i];
    switch (st.phase) {
      // The CR itself was already written when it arrived, so only a NUL is dropped here: 0D 00 41
      // gives 0D 41, while 0D 0A passes whole.
      case P::kCr:
        st.phase = P::kData;
        if (c == 0) break;  // CR NUL is a bare CR
        [[fallthrough]];
      case P::kData:
        if (c == kTelnetIac) {
          st.phase = P::kIac;
        } else {
          data[d++] = c;
          if (c == '\r') st.phase = P::kCr;
        }
        break;
      case P::kIac:
        // Tested before the range below, because 255 is also >= kTelnetWill (251).
        if (c == kTelnetIac) {
          data[d++] = c;
          st.phase = P::kData;
        } else if (c >= kTelnetWill) {  // WILL, WONT, DO, DONT
          st.verb = c;
          st.phase = P::kVerb;
        } else if (c == kTelnetSb) {
          st.phase = P::kSub;
        } else {
          st.phase = P::kData;  // NOP, GA, AYT and the like carry nothing for the door
        }
        break;
      case P::kVerb:
        // The verb waits in st because the option byte may come in a later call. With option 24
        // off, FF FD 18 (DO) is answered FF FC 18 (WONT).
        if (st.verb == kTelnetDo || st.verb == kTelnetDont)
          OnDoDont(st, st.verb == kTelnetDo, c, r);
        else
          OnWillWont(st, st.verb == kTelnetWill, c, r);
        st.phase = P::kData;
        break;
      case P::kSub:  // sub-negotiation: nothing the door uses, skipped to IAC SE
        if (c == kTelnetIac) st.phase = P::kSubIac;
        break;
      case P::kSubIac:
        // A doubled FF inside the block returns to kSub, so FF FF F0 does not end it.
        st.phase = c == kTelnetSe ? P::kData : P::kSub;
        break;
    }
  }
  return {d, r.n};
}

size_t TelnetEscape(const uint8_t* in, size_t n, uint8_t* out) {
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    out[o++] = in[i];
    // Writing runs ahead of reading after the first FF, so `out` must not overlap `in`.
    if (in[i] == kTelnetIac) out[o++] = kTelnetIac;
  }
  return o;
}
