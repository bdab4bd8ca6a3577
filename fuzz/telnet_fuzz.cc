// The telnet decoder over arbitrary bytes from a client, split into reads of sizes taken
// from the input, each decoded into buffers of exactly the size the interface promises
// (so ASan sees any overrun). Checked against a reference decoder: the caller data is the
// stream with every command, negotiation and sub-negotiation taken out, IAC IAC as 0xFF
// and CR NUL and CR LF as CR, whatever the split; the answers are well-formed IAC verb
// option triples, each answering the command just completed with the matching kind of
// verb, and only when it changes an option's state (so two doors never answer each other
// for ever); the only other answer is the request for the terminal type, after the client
// agrees to give it or has given a name, three times at most in all; the client's echo is
// never accepted. TelnetEscape must round-trip through the decoder.
//
// The same reads on a handed-down link (TelnetListen) must give the bytes as data, and
// no answer, until a read shows a whole command, and decode as telnet from there on.
//
// Input: byte 0 = flags (bit 0: start with TelnetOpen), byte 1 = seed of the read sizes,
// then the bytes.
#include <memory>
#include <vector>

#include "fuzz/support.h"
#include "platform/link/telnet.h"

namespace {

// Reference decoding of the whole stream: the data, and for each byte the command it
// completes (verb, option), if any.
struct RefTelnet {
  enum Phase { kData, kCr, kIac, kVerb, kSub, kSubIac } phase = kData;
  uint8_t verb = 0;
  std::string data;
  bool subEnded = false;  // the last byte ended a sub-negotiation

  // Returns true (and the verb) when `c` completes a negotiation command.
  bool Feed(uint8_t c, uint8_t& completedVerb) {
    subEnded = false;
    if (phase == kCr) {
      phase = kData;
      if (c == 0 || c == '\n') return false;
    }
    switch (phase) {
      case kData:
        if (c == 255) phase = kIac;
        else {
          data += static_cast<char>(c);
          if (c == '\r') phase = kCr;
        }
        return false;
      case kIac:
        if (c == 255) { data += '\xFF'; phase = kData; }
        else if (c >= 251) { verb = c; phase = kVerb; }
        else if (c == 250) phase = kSub;
        else phase = kData;
        return false;
      case kVerb:
        completedVerb = verb;
        phase = kData;
        return true;
      case kSub:
        if (c == 255) phase = kSubIac;
        return false;
      case kSubIac:
        phase = c == 240 ? kData : kSub;
        subEnded = c == 240;
        return false;
      default:
        return false;
    }
  }
};

std::vector<uint8_t> Decode(TelnetState& st, const uint8_t* in, size_t n, std::string& data,
                            std::string& reply) {
  // Exactly the promised room for the data and for the answers.
  const size_t room = kTelnetReplyRoom(n);
  std::unique_ptr<uint8_t[]> d(new uint8_t[n ? n : 1]), r(new uint8_t[room]);
  TelnetDecoded got = TelnetDecode(st, in, n, d.get(), r.get());
  FUZZ_CHECK(got.data <= n && got.reply <= room, "decoded %zu data and %zu answer bytes from %zu", got.data,
             got.reply, n);
  data.append(reinterpret_cast<char*>(d.get()), got.data);
  reply.append(reinterpret_cast<char*>(r.get()), got.reply);
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool open = data[0] & 1;
  uint32_t seed = data[1] | 0x100u;
  const uint8_t* in = data + 2;
  const size_t n = size - 2;

  // 1. In reads of varying sizes.
  TelnetState chunked;
  std::string greeting;
  if (open) {
    uint8_t g[kTelnetGreetingMax];
    size_t len = TelnetOpen(chunked, g);
    FUZZ_CHECK(len <= kTelnetGreetingMax, "greeting of %zu bytes", len);
  }
  std::string dataChunked, replyChunked;
  for (size_t i = 0; i < n;) {
    seed = seed * 1103515245u + 12345u;
    size_t len = std::min<size_t>(n - i, (seed >> 16) % 9);  // reads of 0 to 8 bytes
    Decode(chunked, in + i, len, dataChunked, replyChunked);
    i += len;
  }

  // 2. Byte by byte, attributing each answer to the byte that completed a command.
  TelnetState st;
  if (open) {
    uint8_t g[kTelnetGreetingMax];
    TelnetOpen(st, g);
  }
  RefTelnet ref;
  std::string dataSingle, replySingle;
  const std::string askName = {'\xFF', '\xFA', 24, 1, '\xFF', '\xF0'};
  int asks = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = in[i];
    const TelnetState prior = st;
    std::string answer;
    Decode(st, in + i, 1, dataSingle, answer);
    replySingle += answer;
    uint8_t verb = 0;
    const bool completes = ref.Feed(c, verb);
    // The request for the terminal type follows the client's agreement or a name.
    if (answer.ends_with(askName)) {
      const bool agreed = completes && verb == kTelnetWill && c == kTelnetOptTtype;
      FUZZ_CHECK(agreed || ref.subEnded, "asked for the terminal type at byte %zu", i);
      FUZZ_CHECK(!prior.termTypeDone, "asked for the terminal type after the list was over");
      FUZZ_CHECK(++asks <= kTelnetTermTypeAsks, "asked for the terminal type %d times", asks);
      answer.resize(answer.size() - askName.size());
    }
    FUZZ_CHECK(st.termTypeNames <= kTelnetTermTypeAsks, "%d terminal type names taken",
               st.termTypeNames);
    if (!completes) {
      FUZZ_CHECK(answer.empty(), "an answer at byte %zu, which completes no command", i);
      continue;
    }
    const bool toUs = verb == kTelnetDo || verb == kTelnetDont;  // about what we perform
    const bool enable = verb == kTelnetDo || verb == kTelnetWill;
    const TelnetOption was = toUs ? prior.us[c] : prior.them[c];
    const bool changes = enable ? was == TelnetOption::kNo : was == TelnetOption::kYes;
    if (!changes) {
      FUZZ_CHECK(answer.empty(), "answered %02X %02X although it changes nothing", verb, c);
    } else {
      FUZZ_CHECK(answer.size() == 3 && static_cast<uint8_t>(answer[0]) == kTelnetIac &&
                     static_cast<uint8_t>(answer[2]) == c,
                 "answer %s to %02X %02X", fuzz::Show(answer).c_str(), verb, c);
      const uint8_t a = static_cast<uint8_t>(answer[1]);
      if (toUs)
        FUZZ_CHECK(enable ? (a == kTelnetWill || a == kTelnetWont) : a == kTelnetWont, "answer verb %02X to %02X", a, verb);
      else
        FUZZ_CHECK(enable ? (a == kTelnetDo || a == kTelnetDont) : a == kTelnetDont, "answer verb %02X to %02X", a, verb);
    }
    FUZZ_CHECK(st.them[kTelnetOptEcho] != TelnetOption::kYes, "accepted the client's echo");
  }
  FUZZ_CHECK(dataSingle == ref.data, "data %s, expected %s", fuzz::Show(dataSingle).c_str(), fuzz::Show(ref.data).c_str());
  FUZZ_CHECK(dataChunked == ref.data, "split reads gave data %s, expected %s", fuzz::Show(dataChunked).c_str(),
             fuzz::Show(ref.data).c_str());
  FUZZ_CHECK(replyChunked == replySingle, "split reads gave answers %s, byte by byte %s",
             fuzz::Show(replyChunked).c_str(), fuzz::Show(replySingle).c_str());

  // 3. A handed-down link, in the same reads: until a read holds IAC, a verb or SB and one
  // more byte, every byte is data (CR NUL and CR LF still one CR) and nothing is answered;
  // from that IAC on the stream decodes as telnet.
  TelnetState listening;
  TelnetListen(listening);
  RefTelnet guarded;
  std::string dataGuarded, replyGuarded;
  bool proven = false;
  seed = data[1] | 0x100u;
  for (size_t i = 0; i < n;) {
    seed = seed * 1103515245u + 12345u;
    size_t len = std::min<size_t>(n - i, (seed >> 16) % 9);
    std::string answer;
    Decode(listening, in + i, len, dataGuarded, answer);
    for (size_t j = 0; j < len; ++j) {
      const uint8_t c = in[i + j];
      if (!proven && c == kTelnetIac && j + 2 < len && in[i + j + 1] >= kTelnetSb &&
          in[i + j + 1] <= kTelnetDont)
        proven = true;
      uint8_t verb = 0;
      if (!proven && c == kTelnetIac) {
        guarded.phase = RefTelnet::kData;
        guarded.data += '\xFF';
      } else {
        guarded.Feed(c, verb);
      }
    }
    if (!proven) FUZZ_CHECK(answer.empty(), "answered a peer not known to speak telnet");
    replyGuarded += answer;
    i += len;
  }
  FUZZ_CHECK(listening.speaks == proven, "speaks %d, expected %d", listening.speaks, proven);
  FUZZ_CHECK(dataGuarded == guarded.data, "a handed-down link gave data %s, expected %s",
             fuzz::Show(dataGuarded).c_str(), fuzz::Show(guarded.data).c_str());

  // 4. Escaping: what the door sends decodes back to itself (less the NUL or LF that
  // telnet drops after a CR).
  std::unique_ptr<uint8_t[]> esc(new uint8_t[2 * n + 1]);
  size_t m = TelnetEscape(in, n, esc.get());
  FUZZ_CHECK(m <= 2 * n, "escaped to %zu bytes from %zu", m, n);
  TelnetState back;
  std::string roundTrip, ignored;
  Decode(back, esc.get(), m, roundTrip, ignored);
  std::string want;
  for (size_t i = 0; i < n; ++i)
    if (!((in[i] == 0 || in[i] == '\n') && i > 0 && in[i - 1] == '\r'))
      want += static_cast<char>(in[i]);
  FUZZ_CHECK(roundTrip == want, "escaped data decoded to %s", fuzz::Show(roundTrip).c_str());
  FUZZ_CHECK(ignored.empty(), "escaped data drew answers");
  return 0;
}
