#include "platform/link/link_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cp437_reference.h"

namespace {

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

std::string U(uint32_t cp) { return testref::Utf8Of(cp); }

const uint8_t* P(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Encodes in pieces of `piece` bytes (0: whole) into an output of `room` bytes per call,
// as the driver does when its wire buffer is nearly full.
std::string Encode(const std::string& in, size_t piece = 0, size_t room = 1 << 16,
                   bool iacDoubled = false) {
  Utf8OutState st;
  std::string out;
  std::vector<uint8_t> buf(room);
  if (piece == 0) piece = in.size() ? in.size() : 1;
  for (size_t at = 0; at < in.size();) {
    size_t n = std::min(piece, in.size() - at);
    size_t took = 0;
    while (took < n) {
      Utf8Encoded e = Utf8Encode(st, P(in) + at + took, n - took, buf.data(), room, iacDoubled);
      EXPECT_LE(e.written, room);
      out.append(reinterpret_cast<char*>(buf.data()), e.written);
      if (e.taken == 0) {
        // Only a telnet pair cut by the piece, or a character that needs more room.
        EXPECT_TRUE(room < 3) << "stalled at " << at + took;
        return out;
      }
      took += e.taken;
    }
    at += n;
  }
  return out;
}

std::string Decode(const std::string& in, size_t piece = 0) {
  Utf8InState st;
  std::string out;
  if (piece == 0) piece = in.size() ? in.size() : 1;
  for (size_t at = 0; at < in.size(); at += piece) {
    std::string part = in.substr(at, piece);
    size_t n = Utf8Decode(st, P(part), part.size(), reinterpret_cast<uint8_t*>(part.data()));
    EXPECT_LE(n, part.size());
    out += part.substr(0, n);
  }
  return out;
}

TEST(LinkCodecTest, EveryByteOutsideSequencesAsTheSysopSeesIt) {
  // Against the tests' own table: controls that a terminal carries out stay, every other
  // byte is the glyph the PC draws (NUL a blank).
  for (int c = 0; c < 256; ++c) {
    if (c == 27) continue;
    const bool control = c == 7 || c == 8 || c == 9 || c == 10 || c == 12 || c == 13;
    const std::string want = control ? std::string(1, static_cast<char>(c)) : U(testref::kCp437[c]);
    EXPECT_EQ(Encode(std::string(1, static_cast<char>(c))), want) << "byte " << c;
  }
}

TEST(LinkCodecTest, EncodeTable) {
  struct Case {
    const char* what;
    std::string in, out;
  };
  const Case cases[] = {
      {"box art and text", "\xC9\xCD\xBB Hi", U(0x2554) + U(0x2550) + U(0x2557) + " Hi"},
      {"colour sequence passes", "\x1b[1;33mA\xB0", "\x1b[1;33mA" + U(0x2591)},
      {"upper half inside a sequence passes", "\x1b[\xB0m\xB0", "\x1b[\xB0m" + U(0x2591)},
      {"control inside a sequence passes", "\x1b[1\x01m\x01", "\x1b[1\x01m" + U(0x263A)},
      {"two-character sequence ends at its final",
       "\x1b"
       "7\xDB\x1b"
       "8",
       "\x1b"
       "7" +
           U(0x2588) +
           "\x1b"
           "8"},
      {"intermediate before the final", "\x1b(B\xDB", "\x1b(B" + U(0x2588)},
      {"ESC inside a sequence starts another", "\x1b[1\x1b[2J\xDB", "\x1b[1\x1b[2J" + U(0x2588)},
      {"CAN cancels a sequence", "\x1b[12\x18\xDB", "\x1b[12\x18" + U(0x2588)},
      {"cursor report and line ends", "\x1b[6n\r\n\b\a\t\f", "\x1b[6n\r\n\b\a\t\f"},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}, size_t{2}, size_t{5}})
      EXPECT_EQ(Encode(c.in, piece), c.out) << c.what << ", pieces of " << piece;
    for (size_t room : {size_t{3}, size_t{4}, size_t{7}})
      EXPECT_EQ(Encode(c.in, 0, room), c.out) << c.what << ", room " << room;
  }
}

TEST(LinkCodecTest, TelnetEscapedInputHasEachPairAsOneCharacter) {
  // Outside a sequence 0xFF is a no-break space (which a UTF-8 stream can never hold as
  // 0xFF, so there is nothing to escape); inside one it stays as it came, escaped.
  const std::string in = B({'a', 0xFF, 0xFF, 'b', 27, '[', 0xFF, 0xFF, 'm', 0xFF, 0xFF});
  const std::string out = "a" + U(0xA0) + "b" + B({27, '[', 0xFF, 0xFF, 'm'}) + U(0xA0);
  for (size_t room : {size_t{3}, size_t{4}, size_t{64}})
    EXPECT_EQ(Encode(in, 0, room, true), out) << "room " << room;
  // Without telnet two 0xFF are two characters.
  EXPECT_EQ(Encode(B({0xFF, 0xFF})), U(0xA0) + U(0xA0));
}

// The driver queues each character as it is sent, before telnet's doubling: byte by
// byte through the link's forms it must give what the encoder gives for the whole text
// (escaped, on telnet), with the scratch byte of each move overwritten or left past the
// end.
TEST(LinkCodecTest, ByteByByteFormsGiveWhatTheEncoderGives) {
  const std::string texts[] = {
      "\xC9\xCD\xBB Hi\x1b[1;33mA\xB0",
      "\x1b[\xB0m\xB0\x1b[1\x01m\x01\x1b(B\xDB",
      "\x1b[1\x1b[2J\xDB\x1b[12\x18\xDB\x1b"
      "7\xDB\x1b"
      "8\x1b[6n\r\n\b\a\t\f",
      B({'a', 0xFF, 'b', 27, '[', 0xFF, 'm', 0xFF, 0, 0x7F, 27, '[', '1', 0xFF}),
  };
  for (bool telnet : {false, true}) {
    const Utf8Forms& forms = Utf8OutForms(telnet);
    for (const std::string& text : texts) {
      std::string escaped;
      for (char c : text)
        escaped += static_cast<uint8_t>(c) == 0xFF && telnet ? "\xFF\xFF" : std::string(1, c);
      Utf8OutState st;
      std::vector<uint8_t> out(text.size() * kUtf8OutMax + kUtf8PutRoom);
      size_t o = 0;
      for (char c : text) o += Utf8Put(st, forms, static_cast<uint8_t>(c), out.data() + o);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), o),
                Encode(escaped, 0, 1 << 16, telnet))
          << (telnet ? "telnet, " : "") << testing::PrintToString(text);
    }
  }
}

TEST(LinkCodecTest, DecodeTable) {
  struct Case {
    const char* what;
    std::string in, out;
  };
  const Case cases[] = {
      {"ASCII and controls pass", B({'a', 13, 8, 127, 27, 3, 0}), B({'a', 13, 8, 127, 27, 3, 0})},
      {"letters and box characters to their PC bytes", U(0xE9) + U(0x2554) + U(0xA0),
       B({0x82, 0xC9, 0xFF})},
      {"no PC byte: dropped", U(0x20AC) + "x" + "\xF0\x9F\x98\x80" + "y", "xy"},
      {"control glyphs are no keys", U(0x263A) + U(0x2302) + "z", "z"},
      {"truncated sequence does not take the next key",
       "\xE2\x95"
       "A\xC3"
       "\r",
       "A\r"},
      {"stray continuation bytes",
       "\x80\xBF"
       "a",
       "a"},
      {"overlong forms and surrogates",
       "\xC0\xAF\xC1\xBF\xE0\x80\xAF\xED\xA0\x80"
       "b",
       "b"},
      {"past Unicode",
       "\xF4\x90\x80\x80\xF5\x80"
       "c",
       "c"},
      {"a lead byte ends the sequence before it", "\xE2\xC3\xA9", B({0x82})},
  };
  for (const Case& c : cases)
    for (size_t piece : {size_t{0}, size_t{1}, size_t{2}})
      EXPECT_EQ(Decode(c.in, piece), c.out) << c.what << ", pieces of " << piece;
}

TEST(LinkCodecTest, RoundTripOfEveryTypableByte) {
  // What the door sends a UTF-8 terminal comes back as the same byte when typed.
  for (int c = 0x20; c < 256; ++c) {
    if (c == 0x7F) continue;  // the DEL glyph is no key; a terminal sends DEL as 127
    std::string glyph = Encode(std::string(1, static_cast<char>(c)));
    EXPECT_EQ(Decode(glyph), std::string(1, static_cast<char>(c))) << "byte " << c;
  }
}

TEST(LinkCodecTest, EnterAsCrLfOrCrNulIsOneKey) {
  struct Case {
    const char* what;
    bool afterCr, carried;
    std::string in, out;
    bool endsAfterCr;
  };
  const Case cases[] = {
      {"CR LF in one piece", false, false, "a\r\nb", "a\rb", false},
      {"a lone LF stays", false, false, "\na\n", "\na\n", false},
      {"CR CR LF is two Enters", false, false, "\r\r\n", "\r\r", false},
      {"LF after the CR of the last piece, in time", true, true, "\nx\r", "x\r", true},
      {"LF after the CR of the last piece, too late", true, false, "\nx", "\nx", false},
      {"LF LF after a CR: the second is a key", true, true, "\n\n", "\n", false},
      {"CR NUL in one piece", false, false, std::string("a\r\0b", 4), "a\rb", false},
      {"a lone NUL stays", false, false, std::string("\0a", 2), std::string("\0a", 2), false},
      {"NUL after the CR of the last piece, in time", true, true, std::string("\0x", 2), "x",
       false},
      {"NUL after the CR of the last piece, too late", true, false, std::string("\0x", 2),
       std::string("\0x", 2), false},
      {"CR NUL LF: the LF is a key", false, false, std::string("\r\0\n", 3), "\r\n", false},
  };
  for (const Case& c : cases) {
    EnterState st;
    st.afterCr = c.afterCr;
    std::string buf = c.in;
    size_t n = EnterJoin(st, c.carried, reinterpret_cast<uint8_t*>(buf.data()), buf.size());
    EXPECT_EQ(buf.substr(0, n), c.out) << c.what;
    EXPECT_EQ(st.afterCr, c.endsAfterCr) << c.what;
  }
}

}  // namespace
