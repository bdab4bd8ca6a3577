/*
 * Checks the telnet byte layer as plain functions on a TelnetState: bytes go in, user data and the
 * answers for the peer come out, and no socket is involved. A state is first opened by Greeting,
 * which makes the offers, or by TelnetListen, which makes none; the same input can decode
 * differently after the two. Feed then plays the network and cuts the input into reads, so an
 * opened state must carry half-finished commands from one call to the next. The expected bytes are
 * spelled with B.
 */
#include "platform/link/telnet.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Built byte by byte because a literal turned into a std::string would end at the first NUL, which
// is option 0 here and also data.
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
    // Each piece gets new buffers, so what a command split between reads still needs can only come
    // from st. The data buffer has n bytes because decoding may shrink the input but must not
    // lengthen it; replies can be longer and have their own bound.
    std::vector<uint8_t> data(n), reply(kTelnetReplyRoom(n));
    TelnetDecoded d = TelnetDecode(st, reinterpret_cast<const uint8_t*>(in.data()) + at, n,
                                   data.data(), reply.data());
    EXPECT_LE(d.data, n);
    EXPECT_LE(d.reply, kTelnetReplyRoom(n));
    out.data.append(reinterpret_cast<char*>(data.data()), d.data);
    out.reply.append(reinterpret_cast<char*>(reply.data()), d.reply);
  }
  return out;
}

// Tests call this even when they ignore the text: TelnetOpen records the offers in st, and a DO 1
// from the client is then an acknowledgement instead of a new request that needs an answer.
std::string Greeting(TelnetState& st) {
  uint8_t buf[kTelnetGreetingMax];
  size_t n = TelnetOpen(st, buf);
  return std::string(reinterpret_cast<char*>(buf), n);
}

constexpr int TTYPE = 24, IS = 0, SEND = 1;
const std::string kAskName = B({IAC, SB, TTYPE, SEND, IAC, SE});

std::string Name(const std::string& name) {
  return B({IAC, SB, TTYPE, IS}) + name + B({IAC, SE});
}

TEST(TelnetTest, GreetingOffersEchoGoAheadSuppressionBinaryAndAsksForTheTerminalType) {
  TelnetState st;
  EXPECT_EQ(Greeting(st),
            B({IAC, WILL, 1, IAC, WILL, 3, IAC, WILL, 0, IAC, DO, 0, IAC, DO, TTYPE}));
}

struct DecodeCase {
  const char* what;
  std::string in, data, reply;
};

TEST(TelnetTest, DecodeTable) {
  // A CR swallows one NUL or LF after it: CR CR LF gives two CRs, as the LF belongs to the second.
  // In pieces of 1, CR and LF arrive in separate reads, so the memory of the CR must last beyond a
  // call.
  const DecodeCase cases[] = {
      {"plain bytes pass, NUL included", B({'h', 0, 'i', 0x80, 0xDB}),
       B({'h', 0, 'i', 0x80, 0xDB}), ""},
      {"IAC IAC is one 0xFF", B({'a', IAC, IAC, 'b'}), B({'a', 0xFF, 'b'}), ""},
      {"CR NUL is CR", B({'\r', 0, 'x'}), "\rx", ""},
      {"CR LF is one CR: one Enter", "\r\nx", "\rx", ""},
      {"LF alone stays, CR CR LF is two", "a\nb\r\r\n", "a\nb\r\r", ""},
      {"CR CR NUL", B({'\r', '\r', 0}), "\r\r", ""},
      {"NUL alone stays", B({'a', 0}), B({'a', 0}), ""},
      {"CR then IAC IAC", B({'\r', IAC, IAC}), B({'\r', 0xFF}), ""},
      {"two-byte commands vanish", B({'a', IAC, 241, IAC, 249, IAC, 246, 'b'}), "ab", ""},
      {"sub-negotiation vanishes, IAC IAC inside too",
       B({'a', IAC, SB, 24, 0, 'x', IAC, IAC, 'y', IAC, SE, 'b'}), "ab", ""},
      {"acks of our greeting are not answered",
       B({IAC, DO, 1, IAC, DO, 3, IAC, DO, 0, IAC, WILL, 0}), "", ""},
      {"client offers go-ahead suppression", B({IAC, WILL, 3}), "", B({IAC, DO, 3})},
      {"client's echo and window size refused", B({IAC, WILL, 1, IAC, WILL, 31}), "",
       B({IAC, DONT, 1, IAC, DONT, 31})},
      {"terminal type agreed: its first name asked for", B({IAC, WILL, TTYPE}), "", kAskName},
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

// A client goes through its terminal type names, one per request, and repeats its last;
// the door asks until the list is over, a name settles the question, or it has asked
// three times.
TEST(TelnetTest, TerminalTypeNamesAreAskedForInTurn) {
  struct Case {
    const char* what;
    std::vector<std::string> names;  // the client's answers, in order
    int asks;                        // requests the door makes, the first one included
    bool utf8;
    const char* last;
  };
  // XTERM twice: the WILL brings request 1, the first name request 2, and the repeat ends it at 2.
  // With A, B, C, D, the answers A and B bring requests 2 and 3, C ends it, and D is not fed. The
  // long name must be known as a repeat although the stored copy is cut.
  const Case cases[] = {
      {"one name, repeated", {"XTERM", "XTERM"}, 2, false, "XTERM"},
      {"a name that says UTF-8 ends it", {"xterm-utf8"}, 1, true, "xterm-utf8"},
      {"capability report with the UTF-8 bit", {"MUDLET", "XTERM-256COLOR", "MTTS 2829"}, 3,
       true, "MTTS 2829"},
      {"capability report without it", {"MUDLET", "ANSI", "MTTS 9"}, 3, false, "MTTS 9"},
      {"never more than three", {"A", "B", "C", "D"}, 3, false, "C"},
      {"a long name is cut", {std::string(60, 'x'), std::string(60, 'x')}, 2, false,
       "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}, size_t{3}}) {
      TelnetState st;
      Greeting(st);
      int asks = 0;
      Decoded d = Feed(st, B({IAC, WILL, TTYPE}), piece);
      asks += d.reply == kAskName;
      for (const std::string& n : c.names) {
        if (st.termTypeDone) break;
        d = Feed(st, Name(n) + "k", piece);
        EXPECT_EQ(d.data, "k") << c.what;
        if (d.reply == kAskName) {
          ++asks;
        } else {
          EXPECT_EQ(d.reply, "") << c.what;
        }
      }
      EXPECT_EQ(asks, c.asks) << c.what << ", pieces of " << piece;
      EXPECT_TRUE(st.termTypeDone) << c.what;
      EXPECT_EQ(st.termTypeUtf8, c.utf8) << c.what;
      EXPECT_STREQ(st.termType, c.last) << c.what;
    }
  }
  // Refused: nothing is asked, and nothing more is waited for.
  TelnetState st;
  Greeting(st);
  EXPECT_EQ(Feed(st, B({IAC, WONT, TTYPE})).reply, "");
  EXPECT_TRUE(st.termTypeDone);
  EXPECT_FALSE(st.termTypeUtf8);
}

TEST(TelnetTest, OnlyPlainSignalsCountAsUtf8) {
  // After MTTS comes a sum of bits in which 4 stands for UTF-8: 2829 is 2825 + 4, and 12 is 8 + 4.
  // Missing digits, trailing letters and a number too large count as no.
  const std::pair<const char*, bool> cases[] = {
      {"XTERM", false},          {"xterm-256color", false}, {"ANSI", false},
      {"VT100", false},          {"PuTTY", false},          {"utf8", true},
      {"LINUX-UTF-8", true},     {"MTTS 4", true},          {"MTTS 2825", false},
      {"MTTS 2829", true},       {"mtts 12", true},         {"MTTS ", false},
      {"MTTS 4x", false},        {"MTTS 99999999999999", false},
  };
  for (const auto& [name, utf8] : cases) EXPECT_EQ(TelnetTermTypeSaysUtf8(name), utf8) << name;
}

TEST(TelnetTest, NegotiationSettlesWithoutLoops) {
  TelnetState st;
  Greeting(st);
  // The client turns our echo off, then asks for it again: one answer each time.
  EXPECT_EQ(Feed(st, B({IAC, DO, 1})).reply, "");
  // A change is answered and a repeat is not. If repeats drew answers too, two peers could
  // acknowledge each other without end.
  EXPECT_EQ(Feed(st, B({IAC, DONT, 1})).reply, B({IAC, WONT, 1}));
  EXPECT_EQ(Feed(st, B({IAC, DONT, 1})).reply, "");
  EXPECT_EQ(Feed(st, B({IAC, DO, 1})).reply, B({IAC, WILL, 1}));
  EXPECT_EQ(Feed(st, B({IAC, DO, 1})).reply, "");
  // The client refuses binary for its side: accepted quietly, then once offered it is
  // taken, and a repeat offer is not answered again.
  EXPECT_EQ(Feed(st, B({IAC, WONT, 0})).reply, "");
  EXPECT_EQ(Feed(st, B({IAC, WILL, 0})).reply, B({IAC, DO, 0}));
  EXPECT_EQ(Feed(st, B({IAC, WILL, 0})).reply, "");
  // This time binary is on, so the refusal is a change and is confirmed; the first WONT 0 only
  // answered our DO 0.
  EXPECT_EQ(Feed(st, B({IAC, WONT, 0})).reply, B({IAC, DONT, 0}));
}

TEST(TelnetTest, EveryByteValueSurvivesEscapeAndDecode) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Room for the worst case, where each byte is 0xFF and doubles. Here one does, so 256 bytes
  // become 257.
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

namespace {

// A handed-down link: nothing is offered; 0xFF stays data until the peer sends a whole
// command in one read, and is telnet's from then on.
TEST(TelnetTest, HandedDownLinkTakesTelnetOnlyOnceThePeerShowsIt) {
  struct Case {
    const char* what;
    // Kept apart and fed whole, because the read boundary decides: the same command proves telnet
    // in one read and stays data when split over two.
    std::vector<std::string> reads;  // one per read
    std::string data, reply;
    bool speaks;
  };
  // In the last case IAC DO passes as data, then 1 does too, and the whole IAC DO 1 behind it in
  // the same read is the proof. It is answered with WILL 1, as nothing had been offered; from then
  // on IAC IAC is one 0xFF.
  const Case cases[] = {
      {"a relay's 0xFF is data", {B({'a', IAC, 'b'})}, B({'a', 0xFF, 'b'}), "", false},
      {"IAC IAC from a relay is two keys", {B({IAC, IAC})}, B({0xFF, 0xFF}), "", false},
      {"0xFF at the end of a read is data", {B({'x', IAC}), B({WILL, 3})},
       B({'x', IAC, WILL, 3}), "", false},
      {"IAC and a two-byte command prove nothing", {B({IAC, 241, 'k'})}, B({IAC, 241, 'k'}), "",
       false},
      {"CR NUL and CR LF are one Enter", {B({'\r', 0, 'y', '\r', '\n'})}, "\ry\r", "", false},
      {"a negotiation proves telnet", {B({IAC, WILL, 31, 'a'}), B({IAC, IAC})}, B({'a', 0xFF}),
       B({IAC, DONT, 31}), true},
      {"a sub-negotiation proves telnet", {B({IAC, SB, 31, 0, 80, 0, 24, IAC, SE, 'q'})}, "q", "",
       true},
      {"proof split over reads waits for a later one",
       {B({IAC, DO}), B({1, IAC, DO, 1}), B({IAC, IAC})}, B({IAC, DO, 1, 0xFF}),
       B({IAC, WILL, 1}), true},
  };
  for (const Case& c : cases) {
    TelnetState st;
    TelnetListen(st);
    Decoded all;
    for (const std::string& r : c.reads) {
      Decoded d = Feed(st, r);
      all.data += d.data;
      all.reply += d.reply;
    }
    EXPECT_EQ(all.data, c.data) << c.what;
    EXPECT_EQ(all.reply, c.reply) << c.what;
    EXPECT_EQ(st.speaks, c.speaks) << c.what;
  }
  TelnetState greeted;
  Greeting(greeted);
  EXPECT_TRUE(greeted.speaks);
}

}  // namespace
