// Telnet for a server door: decodes what the caller's client sends (commands and option
// negotiation stripped, IAC IAC to 0xFF, CR NUL and CR LF to CR) and answers its
// negotiation; asks for the client's terminal type; escapes what goes out. Pure byte
// work, no system calls, so it can be fuzzed.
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
constexpr uint8_t kTelnetOptTtype = 24;
constexpr uint8_t kTelnetTtypeIs = 0;
constexpr uint8_t kTelnetTtypeSend = 1;

// The longest terminal type name kept; longer ones are cut.
constexpr size_t kTelnetTermTypeMax = 40;
// Names asked for at most: enough for a client that lists its name, its terminal and a
// capability report (as some clients do in turn), few enough that a client repeating
// itself cannot keep the door asking.
constexpr int kTelnetTermTypeAsks = 3;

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
  // The sub-negotiation being read: its option, and of a terminal type its bytes.
  uint16_t subLen = 0;
  uint8_t subOpt = 0;
  uint8_t sub[kTelnetTermTypeMax + 1] = {};
  // The terminal type names the client gave, as far as they are known.
  char termType[kTelnetTermTypeMax + 1] = {};  // the latest, NUL-terminated
  uint8_t termTypeNames = 0;                   // how many came
  bool termTypeDone = false;  // nothing more will come: refused, repeated or enough
  bool termTypeUtf8 = false;  // a name said plainly that the terminal speaks UTF-8
  // 0xFF is telnet's (a command's start coming in, doubled going out). A link the door
  // greeted speaks telnet from the start; a handed-down one only once the peer has sent
  // a well-formed command, since a board's relay of decoded bytes carries 0xFF as data.
  bool speaks = true;
};

// The longest greeting TelnetOpen writes.
constexpr size_t kTelnetGreetingMax = 15;

// Fresh state, and the offer a server door makes at connect time (it echoes, suppresses
// go-ahead, asks for binary both ways and for the terminal type) written to `out`.
// Returns its length.
size_t TelnetOpen(TelnetState& st, uint8_t* out);

// Fresh state for a link the board hands down, which it has negotiated itself: nothing
// is offered, commands that arrive are decoded, and 0xFF counts as telnet's only once
// the peer has shown that it speaks telnet: IAC followed by WILL, WONT, DO, DONT or SB
// and an option, all three in one read (a client writes a command whole). Before that,
// 0xFF and what follows it are data. CR NUL and CR LF are one CR either way.
void TelnetListen(TelnetState& st);

// Whether a terminal type name says that the terminal speaks UTF-8: it names the
// encoding ("...-UTF-8", "UTF8"), or it is a capability report ("MTTS n") with the UTF-8
// bit (4) set. The usual names (xterm, vt100, ansi...) say nothing about it.
bool TelnetTermTypeSaysUtf8(const char* name);

constexpr size_t kTelnetReplyRoom(size_t n) { return 3 * n + 6; }

struct TelnetDecoded {
  size_t data;   // bytes of caller data written to `data`
  size_t reply;  // bytes of answers written to `reply`
};

// Decodes `n` received bytes. `data` needs room for `n` bytes (decoding never lengthens
// the data) and `reply` for kTelnetReplyRoom(n) (an answer is at most three times as long
// as the command it answers, of which the previous call may have taken all but the last
// byte). State carries over, so a sequence split across reads decodes as if it came
// whole.
TelnetDecoded TelnetDecode(TelnetState& st, const uint8_t* in, size_t n, uint8_t* data,
                           uint8_t* reply);

// Escapes `n` bytes for sending (0xFF doubled) into `out`, which needs room for 2n.
size_t TelnetEscape(const uint8_t* in, size_t n, uint8_t* out);
