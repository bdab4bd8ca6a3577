// The link's translations over arbitrary bytes: the UTF-8 encoder of the door's output,
// the UTF-8 decoder of the caller's input and the Enter join, each fed whole and in
// pieces of sizes taken from the input (the encoder also into outputs of varying room,
// into buffers of exactly that size so ASan sees any overrun). Checked: the pieces give
// what the whole gives; each character through the link's forms, as the driver queues
// it, gives what the encoder gives; the encoder never stalls with room for a character;
// text without escape sequences comes back through the decoder as itself, less the
// control glyphs (which are no keys) and NUL as a blank; the decoder's output is never
// longer than its input and re-encodes and decodes to itself; the Enter join leaves no
// LF or NUL directly after a CR and drops nothing else.
//
// Input: byte 0 = seed of the piece sizes, then the bytes.
#include <memory>
#include <string>

#include "fuzz/support.h"
#include "platform/link/link_codec.h"

namespace {

const uint8_t* P(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// With `iacDoubled` only the room varies: the driver never cuts its input between the
// two bytes of a telnet-escaped 0xFF.
std::string Encode(const std::string& in, fuzz::Sizes* sizes, bool iacDoubled) {
  Utf8OutState st;
  std::string out;
  size_t at = 0;
  while (at < in.size()) {
    size_t n = sizes && !iacDoubled ? std::min(in.size() - at, sizes->Next(9)) : in.size() - at;
    size_t room = sizes ? 2 + sizes->Next(8) : 4 * n;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[room]);
    Utf8Encoded e = Utf8Encode(st, P(in) + at, n, buf.get(), room, iacDoubled);
    FUZZ_CHECK(e.taken <= n && e.written <= room, "took %zu of %zu, wrote %zu into %zu", e.taken, n,
               e.written, room);
    FUZZ_CHECK(e.taken > 0 || room < kUtf8OutMax, "stalled at %zu with room %zu", at, room);
    out.append(reinterpret_cast<char*>(buf.get()), e.written);
    at += e.taken;
  }
  return out;
}

std::string Decode(const std::string& in, fuzz::Sizes* sizes) {
  Utf8InState st;
  std::string out;
  for (size_t at = 0; at < in.size();) {
    size_t n = sizes ? std::min(in.size() - at, sizes->Next(9)) : in.size() - at;
    std::string part = in.substr(at, n);
    size_t got = Utf8Decode(st, P(part), n, reinterpret_cast<uint8_t*>(part.data()));
    FUZZ_CHECK(got <= n, "decoded %zu bytes from %zu", got, n);
    out += part.substr(0, got);
    at += n;
  }
  return out;
}

std::string Join(const std::string& in, fuzz::Sizes* sizes) {
  EnterState st;
  std::string out;
  for (size_t at = 0; at < in.size();) {
    size_t n = sizes ? std::min(in.size() - at, sizes->Next(9)) : in.size() - at;
    std::string part = in.substr(at, n);
    size_t got = EnterJoin(st, true, reinterpret_cast<uint8_t*>(part.data()), n);
    out += part.substr(0, got);
    at += n;
  }
  return out;
}

bool Control(uint8_t c) { return c == 7 || c == 8 || c == 9 || c == 10 || c == 12 || c == 13; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);

  for (bool iac : {false, true}) {
    fuzz::Sizes sizes{data[0] | 0x100u};
    const std::string whole = Encode(in, nullptr, iac);
    const std::string pieces = Encode(in, &sizes, iac);
    FUZZ_CHECK(pieces == whole, "encoded in pieces: %s, whole: %s", fuzz::Show(pieces).c_str(),
               fuzz::Show(whole).c_str());
  }

  // The driver's way: each character through the link's forms as it is queued, before
  // telnet's doubling, gives what the encoder gives for the escaped text.
  for (bool telnet : {false, true}) {
    std::string escaped;
    for (char c : in)
      escaped += telnet && static_cast<uint8_t>(c) == 0xFF ? "\xFF\xFF" : std::string(1, c);
    const Utf8Forms& forms = Utf8OutForms(telnet);
    Utf8OutState st;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[in.size() * kUtf8OutMax + kUtf8PutRoom]);
    size_t o = 0;
    for (char c : in) o += Utf8Put(st, forms, static_cast<uint8_t>(c), buf.get() + o);
    const std::string queued(reinterpret_cast<char*>(buf.get()), o);
    const std::string encoded = Encode(escaped, nullptr, telnet);
    FUZZ_CHECK(queued == encoded, "queued byte by byte: %s, encoded: %s",
               fuzz::Show(queued).c_str(), fuzz::Show(encoded).c_str());
  }

  // Text alone: what a UTF-8 terminal would type back.
  std::string text, typed;
  for (unsigned char c : in) {
    if (c == 27) continue;
    text += static_cast<char>(c);
    if (c == 0)
      typed += ' ';
    else if (Control(c) || (c >= 0x20 && c != 0x7F))
      typed += static_cast<char>(c);
  }
  const std::string back = Decode(Encode(text, nullptr, false), nullptr);
  FUZZ_CHECK(back == typed, "text came back as %s, expected %s", fuzz::Show(back).c_str(),
             fuzz::Show(typed).c_str());

  fuzz::Sizes sizes{data[0] | 0x200u};
  const std::string decoded = Decode(in, nullptr);
  FUZZ_CHECK(Decode(in, &sizes) == decoded, "decoded in pieces differently");
  std::string keys;
  for (unsigned char c : decoded)
    if (c >= 0x20 && c != 0x7F) keys += static_cast<char>(c);
  FUZZ_CHECK(Decode(Encode(keys, nullptr, false), nullptr) == keys,
             "decoded keys %s do not round-trip", fuzz::Show(keys).c_str());

  const std::string joined = Join(in, nullptr);
  FUZZ_CHECK(Join(in, &sizes) == joined, "joined in pieces differently");
  std::string want;
  for (size_t i = 0; i < in.size(); ++i)
    if (!((in[i] == '\n' || in[i] == 0) && i > 0 && in[i - 1] == '\r')) want += in[i];
  FUZZ_CHECK(joined == want, "joined %s, expected %s", fuzz::Show(joined).c_str(),
             fuzz::Show(want).c_str());
  return 0;
}
