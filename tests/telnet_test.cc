#include "platform/telnet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

constexpr int IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;

struct Decoded {
  std::string data, reply;
};

// Feeds `in` in pieces of `piece` bytes (0: whole).
Decoded Feed(TelnetState& st, const std::string& in, size_t piece = 0) {
  Decoded out;
  if (piece == 0) piece = in.size() ? in.size() : 1;
  for (size_t at = 0; at < in.size(); at += piece) {
    size_t n = std::min(piece, in.size() - at);
    std::vector<uint8_t> data(n), reply(n + 2);
    TelnetDecoded d = TelnetDecode(st, reinterpret_cast<const uint8_t*>(in.data()) + at, n,
                                   data.data(), reply.data());
    EXPECT_LE(d.data, n);
    EXPECT_LE(d.reply, n + 2);
    out.data.append(reinterpret_cast<char*>(data.data()), d.data);
    out.reply.append(reinterpret_cast<char*>(reply.data()), d.reply);
  }
  return out;
}

std::string Greeting(TelnetState& st) {
  uint8_t buf[kTelnetGreetingMax];
  size_t n = TelnetOpen(st, buf);
  return std::string(reinterpret_cast<char*>(buf), n);
}

TEST(TelnetTest, GreetingOffersEchoGoAheadSuppressionAndBinaryBothWays) {
  TelnetState st;
  EXPECT_EQ(Greeting(st), B({IAC, WILL, 1, IAC, WILL, 3, IAC, WILL, 0, IAC, DO, 0}));
}

struct DecodeCase {
  const char* what;
  std::string in, data, reply;
};

TEST(TelnetTest, DecodeTable) {
  const DecodeCase cases[] = {
      {"plain bytes pass, NUL included", B({'h', 0, 'i', 0x80, 0xDB}),
       B({'h', 0, 'i', 0x80, 0xDB}), ""},
      {"IAC IAC is one 0xFF", B({'a', IAC, IAC, 'b'}), B({'a', 0xFF, 'b'}), ""},
      {"CR NUL is CR", B({'\r', 0, 'x'}), "\rx", ""},
      {"CR LF passes", "\r\nx", "\r\nx", ""},
      {"CR CR NUL", B({'\r', '\r', 0}), "\r\r", ""},
      {"NUL alone stays", B({'a', 0}), B({'a', 0}), ""},
      {"CR then IAC IAC", B({'\r', IAC, IAC}), B({'\r', 0xFF}), ""},
      {"two-byte commands vanish", B({'a', IAC, 241, IAC, 249, IAC, 246, 'b'}), "ab", ""},
      {"sub-negotiation vanishes, IAC IAC inside too",
       B({'a', IAC, SB, 24, 0, 'x', IAC, IAC, 'y', IAC, SE, 'b'}), "ab", ""},
      {"acks of our greeting are not answered",
       B({IAC, DO, 1, IAC, DO, 3, IAC, DO, 0, IAC, WILL, 0}), "", ""},
      {"client offers go-ahead suppression", B({IAC, WILL, 3}), "", B({IAC, DO, 3})},
      {"client's echo, window size and terminal type refused",
       B({IAC, WILL, 1, IAC, WILL, 31, IAC, WILL, 24}), "",
       B({IAC, DONT, 1, IAC, DONT, 31, IAC, DONT, 24})},
      {"unknown option asked of us refused", B({IAC, DO, 5, 'k'}), "k", B({IAC, WONT, 5})},
      {"refusals of what we never had draw no answer", B({IAC, WONT, 31, IAC, DONT, 5}), "",
       ""},
  };
  for (const DecodeCase& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}, size_t{2}}) {
      TelnetState st;
      Greeting(st);
      Decoded d = Feed(st, c.in, piece);
      EXPECT_EQ(d.data, c.data) << c.what << ", pieces of " << piece;
      EXPECT_EQ(d.reply, c.reply) << c.what << ", pieces of " << piece;
    }
  }
}

TEST(TelnetTest, NegotiationSettlesWithoutLoops) {
  TelnetState st;
  Greeting(st);
  // The client turns our echo off, then asks for it again: one answer each time.
  EXPECT_EQ(Feed(st, B({IAC, DO, 1})).reply, "");
  EXPECT_EQ(Feed(st, B({IAC, DONT, 1})).reply, B({IAC, WONT, 1}));
  EXPECT_EQ(Feed(st, B({IAC, DONT, 1})).reply, "");
  EXPECT_EQ(Feed(st, B({IAC, DO, 1})).reply, B({IAC, WILL, 1}));
  EXPECT_EQ(Feed(st, B({IAC, DO, 1})).reply, "");
  // The client refuses binary for its side: accepted quietly, then once offered it is
  // taken, and a repeat offer is not answered again.
  EXPECT_EQ(Feed(st, B({IAC, WONT, 0})).reply, "");
  EXPECT_EQ(Feed(st, B({IAC, WILL, 0})).reply, B({IAC, DO, 0}));
  EXPECT_EQ(Feed(st, B({IAC, WILL, 0})).reply, "");
  EXPECT_EQ(Feed(st, B({IAC, WONT, 0})).reply, B({IAC, DONT, 0}));
}

TEST(TelnetTest, EveryByteValueSurvivesEscapeAndDecode) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::vector<uint8_t> esc(2 * all.size());
  size_t n = TelnetEscape(reinterpret_cast<const uint8_t*>(all.data()), all.size(), esc.data());
  EXPECT_EQ(n, 257u);
  EXPECT_EQ(esc[255], 0xFF);
  EXPECT_EQ(esc[256], 0xFF);
  TelnetState st;
  Greeting(st);
  // A CR in the stream is followed by 14 here, not NUL, so nothing is taken out.
  Decoded d = Feed(st, std::string(reinterpret_cast<char*>(esc.data()), n), 7);
  EXPECT_EQ(d.data, all);
  EXPECT_EQ(d.reply, "");
}

}  // namespace
