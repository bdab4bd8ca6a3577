// The console link as a watcher reads it: a byte stream of frames from a door, cut into
// pieces. Checked: pieces of 1-16 bytes give the same frames as the whole stream; every
// screen frame that applies leaves a screen that the door's encoder, sending it as a
// change from the screen before, brings about again exactly (cells and cursor), and a
// frame with no change encodes to nothing; summaries decode from what they encode.
//
// Input: byte 0 = piece size (1 + byte % 16), then the stream.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "platform/consock/console_link.h"

namespace {

constexpr size_t kCells = kScreenColumns * kScreenRows * 2;

struct Frame {
  uint8_t type;
  std::string payload;
  bool operator==(const Frame&) const = default;
};

std::vector<Frame> Read(const uint8_t* data, size_t size, size_t piece) {
  LinkReader r;
  std::vector<Frame> frames;
  Frame f;
  for (size_t at = 0; at < size; at += piece) {
    r.Feed(reinterpret_cast<const char*>(data + at), std::min(piece, size - at));
    while (r.Next(f.type, f.payload)) frames.push_back(f);
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 16;
  ++data;
  --size;
  const std::vector<Frame> whole = Read(data, size, size ? size : 1);
  FUZZ_CHECK(Read(data, size, piece) == whole, "pieces of %zu bytes give other frames", piece);

  uint8_t shown[kCells];
  std::memset(shown, 0, sizeof shown);
  LinkCursor cursor;
  for (const Frame& f : whole) {
    if (f.type == kLinkInfo) {
      LinkInfo info;
      if (LinkDecodeInfo(f.payload, info)) {
        LinkInfo again;
        FUZZ_CHECK(LinkDecodeInfo(LinkEncodeInfo(info), again), "an encoded summary does not decode");
        FUZZ_CHECK(again.node == info.node && again.minutesLeft == info.minutesLeft &&
                       again.seconds == info.seconds && again.attached == info.attached &&
                       again.viewers == info.viewers && again.pid == info.pid &&
                       again.callerName == info.callerName.substr(0, 255),
                   "a summary changes on its way through");
      }
      continue;
    }
    if (f.type != kLinkScreen) continue;
    uint8_t before[kCells], after[kCells];
    std::memcpy(before, shown, kCells);
    std::memcpy(after, shown, kCells);
    LinkCursor was = cursor, now = cursor;
    if (!LinkApplyScreen(f.payload, after, now)) {
      // A malformed frame may have applied runs before its fault; the watcher gives up
      // on the door there.
      break;
    }
    if (now.column < 1 || now.column > 255 || now.row < 1) continue;  // not a door's cursor
    // The door's encoder from `before` to `after`, applied to `before` on a second side.
    uint8_t sent[kCells], replay[kCells];
    std::memcpy(sent, before, kCells);
    std::memcpy(replay, before, kCells);
    LinkCursor sentCursor = was, replayCursor = was;
    std::string out;
    const bool changed = LinkAppendScreen(out, after, now, sent, sentCursor, false);
    FUZZ_CHECK(changed == (std::memcmp(before, after, kCells) != 0 || !(was == now)),
               "the encoder says %s", changed ? "changed" : "unchanged");
    FUZZ_CHECK(std::memcmp(sent, after, kCells) == 0 && sentCursor == now,
               "the encoder's record differs from what it sent");
    if (changed) {
      LinkReader r;
      r.Feed(out.data(), out.size());
      Frame g;
      FUZZ_CHECK(r.Next(g.type, g.payload) && g.type == kLinkScreen && r.Pending() == 0,
                 "the encoder's output is not one screen frame");
      FUZZ_CHECK(LinkApplyScreen(g.payload, replay, replayCursor), "the encoder's frame is malformed");
      FUZZ_CHECK(std::memcmp(replay, after, kCells) == 0, "the replayed screen differs");
      FUZZ_CHECK(replayCursor == now, "the replayed cursor differs");
    } else {
      FUZZ_CHECK(out.empty(), "an unchanged screen sent %zu bytes", out.size());
    }
    std::memcpy(shown, after, kCells);
    cursor = now;
  }
  return 0;
}
