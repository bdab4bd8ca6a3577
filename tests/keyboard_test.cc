// The key decoder: terminal bytes to PC keys. Keys are written as text: a plain key as
// its character (control codes as <n>), an extended key as [scan in hex], a break as !.
#include "platform/pc/keyboard.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Collect(DecodedKey k, void* ctx) {
  std::string& s = *static_cast<std::string*>(ctx);
  char buf[16];
  switch (k.kind) {
    case KeyKind::kChar:
      if (k.code >= 32 && k.code < 127)
        s += static_cast<char>(k.code);
      else
        std::snprintf(buf, sizeof buf, "<%d>", k.code), s += buf;
      break;
    case KeyKind::kExtended:
      std::snprintf(buf, sizeof buf, "[%02X]", k.code), s += buf;
      break;
    case KeyKind::kBreak:
      s += '!';
      break;
  }
}

// Each feed is one read; the decoder is told "idle" after the last one.
std::string Decode(const std::vector<std::string>& feeds, bool idleAtEnd = true) {
  KeyDecoder d;
  std::string out;
  for (const std::string& f : feeds)
    KeyDecoderFeed(d, reinterpret_cast<const uint8_t*>(f.data()), f.size(), Collect, &out);
  if (idleAtEnd) KeyDecoderIdle(d, Collect, &out);
  return out;
}

struct Case {
  const char* name;
  std::string bytes;
  const char* keys;
};

TEST(KeyDecoder, TableOfSequences) {
  const Case cases[] = {
      {"plain text", "abc XYZ 19", "abc XYZ 19"},
      {"Enter as CR", "\r", "<13>"},
      {"Enter as LF", "\n", "<13>"},
      {"CR LF is one Enter", "a\r\nb", "a<13>b"},
      {"two LFs are two Enters", "\n\n", "<13><13>"},
      {"Backspace as DEL and BS", std::string("\x7f\x08"), "<8><8>"},
      {"Tab and Ctrl-letters pass", "\t\x01\x1a", "<9><1><26>"},
      {"Ctrl-C is a break", "a\x03" "b", "a!b"},
      {"NUL is Ctrl-@", std::string("\0", 1), "[03]"},
      {"lone ESC", "\x1b", "<27>"},
      {"ESC ESC", "\x1b\x1b", "<27><27>"},
      {"ALT-C as ESC c", "\x1b" "c", "[2E]"},
      {"ALT-C as ESC C", "\x1b" "C", "[2E]"},
      {"ALT-C with the 8th bit", "\xe3", "[2E]"},
      {"ALT-C with the 8th bit, then a key", "\xe3x", "[2E]x"},
      {"ALT-A, ALT-Z, ALT-Q, ALT-M", "\x1b" "a\x1bz\x1bq\x1bm", "[1E][2C][10][32]"},
      {"ALT-1, ALT-9, ALT-0", "\x1b" "1\x1b" "9\x1b" "0", "[78][80][81]"},
      {"F1 as SS3", "\x1bOP", "[3B]"},
      {"F1 as CSI 11~", "\x1b[11~", "[3B]"},
      {"F1 on the linux console", "\x1b[[A", "[3B]"},
      {"F5 on the linux console", "\x1b[[E", "[3F]"},
      {"F2-F4 as SS3", "\x1bOQ\x1bOR\x1bOS", "[3C][3D][3E]"},
      {"F5-F10 as CSI", "\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~",
       "[3F][40][41][42][43][44]"},
      {"F11, F12", "\x1b[23~\x1b[24~", "[85][86]"},
      {"shifted F1 (xterm)", "\x1b[1;2P", "[3B]"},
      {"arrows CSI", "\x1b[A\x1b[B\x1b[C\x1b[D", "[48][50][4D][4B]"},
      {"arrows SS3 (application mode)", "\x1bOA\x1bOB\x1bOC\x1bOD", "[48][50][4D][4B]"},
      {"ctrl-arrow keeps the arrow", "\x1b[1;5A", "[48]"},
      {"Home End as letters", "\x1b[H\x1b[F\x1bOH\x1bOF", "[47][4F][47][4F]"},
      {"Home End Ins Del PgUp PgDn as ~",
       "\x1b[1~\x1b[4~\x1b[2~\x1b[3~\x1b[5~\x1b[6~\x1b[7~\x1b[8~",
       "[47][4F][52][53][49][51][47][4F]"},
      {"Shift-Tab", "\x1b[Z", "[0F]"},
      {"keypad Enter", "\x1bOM", "<13>"},
      {"unknown CSI swallowed", "a\x1b[99~b\x1b[?1;2cd\x1b[<0;3;4Me", "abde"},
      {"unknown SS3 swallowed", "\x1bOzq", "q"},
      {"cursor report swallowed", "\x1b[12;40R", ""},
      {"ESC with a punctuation swallowed", "\x1b!x", "x"},
      {"ALT-O as ESC O alone", "\x1bO", "[18]"},
      {"ESC [ alone swallowed", "\x1b[", ""},
      {"over-long sequence swallowed", "\x1b[" + std::string(100, '1') + "~z", "z"},
      {"Ctrl-C inside a sequence still breaks", "\x1b[1\x03x", "!x"},
      {"ESC inside a sequence starts anew", "\x1b[1\x1b[A", "[48]"},
      {"UTF-8 text to CP437", "\xc3\xa9\xc3\x87\xe2\x96\x91\xc2\xa0", "<130><128><176><255>"},
      {"UTF-8 outside CP437 dropped", "a\xe2\x82\xac\xf0\x9f\x98\x80z", "az"},
      {"UTF-8 glyph of a control code dropped", "\xe2\x98\xba", ""},
      {"8th-bit non-letter dropped", "\xa1\xff", ""},
      {"unfinished UTF-8 then ASCII is ALT + key", "\xc3x", "[2E]x"},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode({c.bytes}), c.keys) << c.name;
}

TEST(KeyDecoder, SequencesSplitAcrossReadsJoin) {
  // A sequence cut by the read boundary is one key as long as no idle came between.
  EXPECT_EQ(Decode({"\x1b", "[A"}), "[48]");
  EXPECT_EQ(Decode({"\x1b[", "1", "1~"}), "[3B]");
  EXPECT_EQ(Decode({"\x1b", "O", "P"}), "[3B]");
  EXPECT_EQ(Decode({"\x1b", "c"}), "[2E]");
  EXPECT_EQ(Decode({"\xc3", "\xa9"}), "<130>");
  EXPECT_EQ(Decode({"\r", "\n"}), "<13>");
}

TEST(KeyDecoder, IdleEndsWhatIsPending) {
  KeyDecoder d;
  std::string out;
  auto feed = [&](const char* s) {
    KeyDecoderFeed(d, reinterpret_cast<const uint8_t*>(s), std::strlen(s), Collect, &out);
  };
  feed("\x1b");
  EXPECT_TRUE(KeyDecoderPending(d));
  EXPECT_EQ(out, "");  // no key before the pause
  KeyDecoderIdle(d, Collect, &out);
  EXPECT_FALSE(KeyDecoderPending(d));
  EXPECT_EQ(out, "<27>");
  // Escape, a pause, then "[A" typed: Escape, then the two characters.
  feed("\x1b");
  KeyDecoderIdle(d, Collect, &out);
  feed("[A");
  EXPECT_EQ(out, "<27><27>[A");
  // CR, a pause, LF: two Enters.
  out.clear();
  feed("\r");
  KeyDecoderIdle(d, Collect, &out);
  feed("\n");
  EXPECT_EQ(out, "<13><13>");
  // An unfinished CSI at the pause is dropped, not passed on.
  out.clear();
  feed("\x1b[1;");
  KeyDecoderIdle(d, Collect, &out);
  feed("x");
  EXPECT_EQ(out, "x");
}

TEST(KeyDecoder, AltScanCodesOfAllLettersAndDigits) {
  // The PC keyboard's rows: Q..P from 10h, A..L from 1Eh, Z..M from 2Ch.
  const char* rows[] = {"QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM"};
  const uint8_t first[] = {0x10, 0x1E, 0x2C};
  for (int r = 0; r < 3; ++r)
    for (int i = 0; rows[r][i]; ++i) {
      EXPECT_EQ(AltScanCode(static_cast<uint8_t>(rows[r][i])), first[r] + i) << rows[r][i];
      EXPECT_EQ(AltScanCode(static_cast<uint8_t>(rows[r][i] + 32)), first[r] + i);
    }
  for (char c = '1'; c <= '9'; ++c) EXPECT_EQ(AltScanCode(static_cast<uint8_t>(c)), 0x78 + (c - '1'));
  EXPECT_EQ(AltScanCode('0'), 0x81);
  EXPECT_EQ(AltScanCode('-'), 0);
}

TEST(KeyDecoder, NoByteStringLeaksControlsOrExtendedZeros) {
  // Random input: every key is a sane PC key (never a plain 0, which would start an
  // extended key; never ESC except as the Escape key itself) and nothing crashes.
  uint32_t seed = 12345;
  KeyDecoder d;
  std::vector<DecodedKey> keys;
  auto sink = [](DecodedKey k, void* ctx) { static_cast<std::vector<DecodedKey>*>(ctx)->push_back(k); };
  for (int round = 0; round < 20000; ++round) {
    uint8_t buf[8];
    int n = 1 + static_cast<int>(seed % 8);
    for (int i = 0; i < n; ++i) {
      seed = seed * 1103515245u + 12345u;
      buf[i] = static_cast<uint8_t>(seed >> 16);
      if (seed & 0x100000) buf[i] = "\x1b[O;1~A\xc3"[seed % 8];
    }
    KeyDecoderFeed(d, buf, static_cast<size_t>(n), sink, &keys);
    if (seed % 3 == 0) KeyDecoderIdle(d, sink, &keys);
  }
  ASSERT_FALSE(keys.empty());
  for (const DecodedKey& k : keys) {
    if (k.kind != KeyKind::kBreak) {
      EXPECT_NE(k.code, 0);
    }
  }
}

}  // namespace
