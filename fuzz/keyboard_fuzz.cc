// The terminal keyboard decoder over arbitrary bytes, in bursts that each end with the
// terminal going quiet (KeyDecoderIdle). Checked: feeding a burst whole or byte by byte
// gives the same keys; nothing is held after a quiet spell; the sequence buffer is never
// overrun; no key comes out as something a PC keyboard cannot deliver (a plain 0, LF, DEL
// or Ctrl-C, an extended key without a scan code); and input without ESC or 8-bit bytes
// decodes exactly by the plain-key rules (a quiet spell between CR and LF makes them two
// Enters).
//
// Input: byte 0 = number of bursts k (mod 8), k burst lengths, then the bytes; what is
// left after the k bursts is one more burst.
#include <vector>

#include "fuzz/support.h"
#include "platform/pc/keyboard.h"

namespace {

struct Key {
  KeyKind kind;
  uint8_t code;
  bool operator==(const Key& o) const {
    return kind == o.kind && (kind == KeyKind::kBreak || code == o.code);
  }
};

void Collect(DecodedKey k, void* context) {
  static_cast<std::vector<Key>*>(context)->push_back({k.kind, k.code});
}

void CheckDecoder(const KeyDecoder& d) {
  FUZZ_CHECK(d.len <= sizeof d.seq, "sequence length %u overruns its buffer", d.len);
  FUZZ_CHECK(d.utf8Need <= 3, "waiting for %u continuation bytes", d.utf8Need);
}

std::string ShowKeys(const std::vector<Key>& keys) {
  std::string s;
  char b[16];
  for (const Key& k : keys) {
    std::snprintf(b, sizeof b, "%s%02X ", k.kind == KeyKind::kChar ? "" : k.kind == KeyKind::kExtended ? "x" : "brk", k.code);
    s += b;
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t k = data[0] % 8;
  if (size < 1 + k) return 0;
  std::vector<std::pair<size_t, size_t>> bursts;  // offset, length
  size_t at = 1 + k;
  for (size_t i = 0; i < k && at < size; ++i) {
    size_t len = std::min<size_t>(data[1 + i], size - at);
    bursts.emplace_back(at, len);
    at += len;
  }
  if (at < size) bursts.emplace_back(at, size - at);

  KeyDecoder whole, single;
  std::vector<Key> keysWhole, keysSingle;
  for (auto [off, len] : bursts) {
    KeyDecoderFeed(whole, data + off, len, Collect, &keysWhole);
    CheckDecoder(whole);
    for (size_t i = 0; i < len; ++i) {
      KeyDecoderFeed(single, data + off + i, 1, Collect, &keysSingle);
      CheckDecoder(single);
    }
    KeyDecoderIdle(whole, Collect, &keysWhole);
    KeyDecoderIdle(single, Collect, &keysSingle);
    FUZZ_CHECK(!KeyDecoderPending(whole) && !KeyDecoderPending(single), "bytes still held after a quiet spell");
    FUZZ_CHECK(keysWhole == keysSingle, "whole burst gave %s, byte by byte %s", ShowKeys(keysWhole).c_str(),
               ShowKeys(keysSingle).c_str());
  }
  const size_t bytes = size - 1 - k;
  FUZZ_CHECK(keysWhole.size() <= 2 * bytes + 1, "%zu keys from %zu bytes", keysWhole.size(), bytes);
  for (const Key& key : keysWhole) {
    if (key.kind == KeyKind::kChar)
      FUZZ_CHECK(key.code != 0 && key.code != 10 && key.code != 127 && key.code != 3, "character key %02X", key.code);
    if (key.kind == KeyKind::kExtended) FUZZ_CHECK(key.code != 0, "extended key without a scan code");
  }

  // Plain input: every byte is a key of its own.
  bool plain = true;
  for (size_t i = 1 + k; i < size; ++i) plain &= data[i] != 27 && data[i] < 0x80;
  if (plain) {
    // A quiet spell ends the CR LF pairing: an LF after it is an Enter of its own.
    std::vector<Key> want;
    for (auto [off, len] : bursts) {
      bool afterCr = false;
      for (size_t i = off; i < off + len; ++i) {
        const uint8_t b = data[i];
        if (b == 13) want.push_back({KeyKind::kChar, 13});
        else if (b == 10) { if (!afterCr) want.push_back({KeyKind::kChar, 13}); }
        else if (b == 127 || b == 8) want.push_back({KeyKind::kChar, 8});
        else if (b == 3) want.push_back({KeyKind::kBreak, 0});
        else if (b == 0) want.push_back({KeyKind::kExtended, 0x03});
        else want.push_back({KeyKind::kChar, b});
        afterCr = b == 13;
      }
    }
    FUZZ_CHECK(keysWhole == want, "plain input gave %s, expected %s", ShowKeys(keysWhole).c_str(),
               ShowKeys(want).c_str());
  }
  return 0;
}
