// Telnet for a server door: decodes what the caller's client sends (commands and option
// negotiation stripped, IAC IAC to 0xFF, CR NUL to CR) and answers its negotiation;
// escapes what goes out. Pure byte work, no system calls, so it can be fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t kTelnetIac = 255;
constexpr uint8_t kTelnetDont = 254;
constexpr uint8_t kTelnetDo = 253;
constexpr uint8_t kTelnetWont = 252;
constexpr uint8_t kTelnetWill = 251;
constexpr uint8_t kTelnetSb = 250;
constexpr uint8_t kTelnetSe = 240;

constexpr uint8_t kTelnetOptBinary = 0;
constexpr uint8_t kTelnetOptEcho = 1;
constexpr uint8_t kTelnetOptSga = 3;

// One side of an option (ours or the client's), in the usual four-state negotiation:
// a request we sent and is not yet answered is "want", so its answer is not answered
// again.
enum class TelnetOption : uint8_t { kNo, kYes, kWantYes, kWantNo };

struct TelnetState {
  enum class Phase : uint8_t { kData, kCr, kIac, kVerb, kSub, kSubIac };
  Phase phase = Phase::kData;
  uint8_t verb = 0;
  TelnetOption us[256] = {};    // options this side performs (WILL / WONT)
  TelnetOption them[256] = {};  // options the client performs (DO / DONT)
};

// The longest greeting TelnetOpen writes.
constexpr size_t kTelnetGreetingMax = 12;

// Fresh state, and the offer a server door makes at connect time (it echoes, suppresses
// go-ahead, and asks for binary both ways) written to `out`. Returns its length.
size_t TelnetOpen(TelnetState& st, uint8_t* out);

struct TelnetDecoded {
  size_t data;   // bytes of caller data written to `data`
  size_t reply;  // bytes of answers written to `reply`
};

// Decodes `n` received bytes. `data` needs room for `n` bytes (decoding never lengthens
// the data) and `reply` for `n` + 2 (an answer is as long as the command it answers, of
// which the previous call may have taken the first two bytes). State carries over, so a
// sequence split across reads decodes as if it came whole.
TelnetDecoded TelnetDecode(TelnetState& st, const uint8_t* in, size_t n, uint8_t* data,
                           uint8_t* reply);

// Escapes `n` bytes for sending (0xFF doubled) into `out`, which needs room for 2n.
size_t TelnetEscape(const uint8_t* in, size_t n, uint8_t* out);
