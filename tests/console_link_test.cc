// The console link's frames: screens sent as changes arrive whole on the other side
// however the stream is cut, and malformed screens are rejected, not half applied.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "platform/consock/console_link.h"

namespace {

// Size in bytes, not cells: each cell is a character followed by its attribute, so 80 by 25 cells
// take 4000 bytes.
constexpr int kCells = kScreenColumns * kScreenRows * 2;

// The two ends of a link: model is the screen to show, sent is the sender's record of what it has
// passed on, and shown is what the receiver has built up. The last two start as zeros, unlike the
// blanks in model, so the first full send has to fill every byte.
struct Screens {
  uint8_t model[kCells], sent[kCells], shown[kCells];
  LinkCursor sentCursor, shownCursor;
  Screens() {
    std::memset(model, ' ', sizeof model);
    std::memset(sent, 0, sizeof sent);
    std::memset(shown, 0, sizeof shown);
  }
};

// Sends the model's changes and applies them on the far side through a reader fed in
// pieces of `piece` bytes.
void Send(Screens& s, const LinkCursor& cursor, bool full, size_t piece) {
  std::string wire;
  // This also brings sent and sentCursor up to date, which the next round's comparison relies on.
  LinkAppendScreen(wire, s.model, cursor, s.sent, s.sentCursor, full);
  LinkReader r;
  uint8_t type;
  std::string payload;
  int frames = 0;
  for (size_t at = 0; at < wire.size(); at += piece) {
    r.Feed(wire.data() + at, std::min(piece, wire.size() - at));
    while (r.Next(type, payload)) {
      // A failed ASSERT returns from this helper only, and the calling test goes on; its own
      // comparison of model and shown still follows.
      ASSERT_EQ(type, kLinkScreen);
      ASSERT_TRUE(LinkApplyScreen(payload, s.shown, s.shownCursor));
      ++frames;
    }
  }
  // The reader lives for one call, so the frame must be complete by now with no bytes left over.
  EXPECT_EQ(r.Pending(), 0u);
  EXPECT_LE(frames, 1);
}

TEST(ConsoleLink, ChangesArriveWholeInAnyPieces) {
  // The fixed seed repeats the same changes on every run. The generator carries on across piece
  // sizes, so each size meets different data.
  std::mt19937 rng(7);
  for (size_t piece : {1u, 3u, 4096u}) {
    Screens s;
    Send(s, {1, 1, true}, true, piece);
    EXPECT_EQ(std::memcmp(s.model, s.shown, kCells), 0);
    for (int round = 0; round < 50; ++round) {
      // A few cells anywhere, the first and last of a row included.
      for (int k = 0; k < 5; ++k) s.model[rng() % kCells] = static_cast<uint8_t>(rng());
      // Flips one bit at the edge of a random row: the first character in odd rounds, the last
      // cell's attribute (offset 159) in even ones.
      s.model[(rng() % kScreenRows) * kScreenColumns * 2 + (round % 2 ? 0 : kScreenColumns * 2 - 1)] ^= 1;
      LinkCursor c{static_cast<int>(rng() % 80 + 1), static_cast<int>(rng() % 25 + 1), round % 3 != 0};
      Send(s, c, false, piece);
      ASSERT_EQ(std::memcmp(s.model, s.shown, kCells), 0) << "piece " << piece << " round " << round;
      EXPECT_EQ(s.shownCursor, c);
    }
  }
}

TEST(ConsoleLink, NothingChangedSendsNothing) {
  Screens s;
  std::string wire;
  EXPECT_TRUE(LinkAppendScreen(wire, s.model, {}, s.sent, s.sentCursor, true));
  wire.clear();
  EXPECT_FALSE(LinkAppendScreen(wire, s.model, {}, s.sent, s.sentCursor, false));
  EXPECT_TRUE(wire.empty());
  EXPECT_TRUE(LinkAppendScreen(wire, s.model, {2, 1, true}, s.sent, s.sentCursor, false))
      << "a cursor move alone is a change";
}

// A payload is three cursor bytes, then runs of row, column, count and cells, with positions from
// 0. Row 0x19 is 25, one past the last; column 0x4f is 79, where only one cell fits. The explicit
// lengths keep the zero bytes, which would otherwise end the string.
TEST(ConsoleLink, MalformedScreensAreRejected) {
  const struct {
    const char* what;
    std::string payload;
  } cases[] = {
      {"no cursor", std::string("\x01\x01", 2)},
      {"row past the screen", std::string("\x01\x01\x01\x19\x00\x01 \x07", 8)},
      {"run past the right edge", std::string("\x01\x01\x01\x00\x4f\x02 \x07 \x07", 10)},
      {"empty run", std::string("\x01\x01\x01\x00\x00\x00", 6)},
      {"cells cut short", std::string("\x01\x01\x01\x00\x00\x02 \x07 ", 9)},
      {"header cut short", std::string("\x01\x01\x01\x00\x00", 5)},
  };
  for (const auto& c : cases) {
    uint8_t cells[kCells] = {};
    LinkCursor cursor;
    EXPECT_FALSE(LinkApplyScreen(c.payload, cells, cursor)) << c.what;
  }
}

// The values strain the encoding: a negative number, two that do not fit in 16 bits, and a name
// with a byte above 127.
TEST(ConsoleLink, InfoRoundTrips) {
  LinkInfo in;
  in.node = 7;
  in.minutesLeft = -3;
  in.seconds = 70000;
  in.attached = true;
  in.viewers = 2;
  in.pid = 123456;
  in.callerName = "J\x81rgen";
  LinkInfo out;
  ASSERT_TRUE(LinkDecodeInfo(LinkEncodeInfo(in), out));
  EXPECT_EQ(out.node, 7);
  EXPECT_EQ(out.minutesLeft, -3);
  EXPECT_EQ(out.seconds, 70000u);
  EXPECT_TRUE(out.attached);
  EXPECT_EQ(out.viewers, 2);
  EXPECT_EQ(out.pid, 123456u);
  EXPECT_EQ(out.callerName, "J\x81rgen");
  EXPECT_FALSE(LinkDecodeInfo(LinkEncodeInfo(in).substr(0, 12), out));
}

}  // namespace
