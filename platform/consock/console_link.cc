/*
 * Turns node summaries and screen changes into frames, and frames back into values. Encoders
 * append to a string that the caller sends; at the other end LinkReader cuts the stream into
 * frames, whose payloads go to LinkDecodeInfo or LinkApplyScreen. Screen frames carry differences,
 * so the receiver must start from a full one and apply each in order.
 */
#include "platform/consock/console_link.h"

#include <cstring>

namespace {

constexpr int kRowBytes = kScreenColumns * 2;

void Put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

uint32_t Get16(std::string_view s, size_t at) {
  // The casts to uint8_t keep a byte of 0x80 or more from being sign-extended where char is
  // signed. The caller makes sure that both bytes exist.
  return static_cast<uint8_t>(s[at]) | (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8);
}

}  // namespace

void LinkAppendFrame(std::string& out, uint8_t type, std::string_view payload) {
  // A longer payload is cut so that its size fits the 16-bit length field; otherwise the reader
  // would look for the next header in the wrong place.
  if (payload.size() > kLinkMaxPayload) payload = payload.substr(0, kLinkMaxPayload);
  out += static_cast<char>(type);
  Put16(out, static_cast<uint32_t>(payload.size()));
  out.append(payload);
}

std::string LinkEncodeInfo(const LinkInfo& info) {
  std::string p;
  p += static_cast<char>(info.node);
  // The sign survives the trip: -1 travels as 0xFFFF, and LinkDecodeInfo casts it back through
  // int16_t.
  Put16(p, static_cast<uint16_t>(info.minutesLeft));
  Put32(p, info.seconds);
  p += static_cast<char>(info.attached ? 1 : 0);
  p += static_cast<char>(info.viewers);
  Put32(p, info.pid);
  p.append(info.callerName.substr(0, 255));
  return p;
}

bool LinkDecodeInfo(std::string_view p, LinkInfo& info) {
  if (p.size() < 14) return false;
  info.node = static_cast<uint8_t>(p[0]);
  info.minutesLeft = static_cast<int16_t>(Get16(p, 1));
  info.seconds = Get16(p, 3) | (Get16(p, 5) << 16);
  info.attached = p[7] != 0;
  info.viewers = static_cast<uint8_t>(p[8]);
  info.pid = Get16(p, 9) | (Get16(p, 11) << 16);
  info.callerName = std::string(p.substr(13));
  return true;
}

// Consumes nothing until the frame is whole: a 5-byte payload needs 8 bytes pending, and with 7
// the outputs stay untouched. One Feed may complete several frames, so call until it returns
// false.
bool LinkReader::Next(uint8_t& type, std::string& payload) {
  if (Pending() < kLinkFrameHeader) return false;
  const size_t len = Get16(buf_, at_ + 1);
  if (Pending() < kLinkFrameHeader + len) return false;
  type = static_cast<uint8_t>(buf_[at_]);
  payload.assign(buf_, at_ + kLinkFrameHeader, len);
  at_ += kLinkFrameHeader + len;
  // Consumed bytes are mostly skipped by moving at_, since erasing after each frame would shift
  // the remainder every time.
  if (at_ == buf_.size()) {
    buf_.clear();
    at_ = 0;
  } else if (at_ > 65536) {
    buf_.erase(0, at_);
    at_ = 0;
  }
  return true;
}

bool LinkAppendScreen(std::string& out, const uint8_t* now, const LinkCursor& cursor,
                      uint8_t* sent, LinkCursor& sentCursor, bool full) {
  if (!full && cursor == sentCursor && std::memcmp(now, sent, kScreenColumns * kScreenRows * 2) == 0)
    return false;
  std::string p;
  p += static_cast<char>(cursor.column);
  p += static_cast<char>(cursor.row);
  p += static_cast<char>(cursor.visible ? 1 : 0);
  for (int y = 0; y < kScreenRows; ++y) {
    const uint8_t* row = now + y * kRowBytes;
    uint8_t* was = sent + y * kRowBytes;
    if (!full && std::memcmp(row, was, kRowBytes) == 0) continue;
    // One run from the first changed cell to the last: a row changes in one place at a
    // time, and a run header costs as much as a cell and a half.
    int first = 0, last = kScreenColumns - 1;
    // The row is known to differ here, so both scans stop at a changed cell. If only columns 10
    // and 14 changed, the run covers 10 to 14: 3 header bytes and 5 cells of 2 bytes, 13 in all.
    if (!full) {
      while (row[first * 2] == was[first * 2] && row[first * 2 + 1] == was[first * 2 + 1]) ++first;
      while (row[last * 2] == was[last * 2] && row[last * 2 + 1] == was[last * 2 + 1]) --last;
    }
    p += static_cast<char>(y);
    p += static_cast<char>(first);
    p += static_cast<char>(last - first + 1);
    p.append(reinterpret_cast<const char*>(row + first * 2), static_cast<size_t>(last - first + 1) * 2);
  }
  std::memcpy(sent, now, kScreenColumns * kScreenRows * 2);
  sentCursor = cursor;
  LinkAppendFrame(out, kLinkScreen, p);
  return true;
}

bool LinkApplyScreen(std::string_view p, uint8_t* cells, LinkCursor& cursor) {
  if (p.size() < 3) return false;
  cursor.column = static_cast<uint8_t>(p[0]);
  cursor.row = static_cast<uint8_t>(p[1]);
  cursor.visible = p[2] != 0;
  for (size_t at = 3; at < p.size();) {
    if (p.size() - at < 3) return false;
    const int y = static_cast<uint8_t>(p[at]);
    const int x = static_cast<uint8_t>(p[at + 1]);
    const int n = static_cast<uint8_t>(p[at + 2]);
    at += 3;
    // Checked before the copy, so a run can neither leave the screen nor wrap into the next row.
    // Earlier runs and the cursor stay applied on failure.
    if (y >= kScreenRows || n == 0 || x + n > kScreenColumns) return false;
    if (p.size() - at < static_cast<size_t>(n) * 2) return false;
    std::memcpy(cells + (y * kScreenColumns + x) * 2, p.data() + at, static_cast<size_t>(n) * 2);
    at += static_cast<size_t>(n) * 2;
  }
  return true;
}
