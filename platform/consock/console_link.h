// The console link: what a node's door and a watcher (donorwatch) say to each other over
// the node's console socket. Pure: it makes no system call, so both ends and the tests
// share it.
//
// Each side's first byte is its version (kConsoleLinkVersion); a side that reads another
// version says so and closes, so that builds that do not match refuse each other clearly.
// After its version byte the watcher sends one request byte (list or attach), then key
// frames; after its version byte the door sends frames. A frame is a type byte, a
// 16-bit little-endian payload length and the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/pc/console.h"

constexpr uint8_t kConsoleLinkVersion = 1;

// Requests (the watcher's second byte).
constexpr uint8_t kLinkRequestList = 'L';    // the node's summary, then the door closes
constexpr uint8_t kLinkRequestAttach = 'A';  // the screen, live, and the keyboard if free

// Frame types.
enum : uint8_t {
  kLinkInfo = 'I',     // door: the node's summary (LinkInfo)
  kLinkWelcome = 'W',  // door: attached; payload one byte, 1 with the keyboard, 0 view only
                       // (again with 1 when the keyboard passes to this watcher)
  kLinkScreen = 'S',   // door: changed cells and the cursor (LinkAppendScreen)
  kLinkBell = 'B',     // door: one bell
  kLinkEnd = 'E',      // door: the door ended; exit code byte, then how, as text
  kLinkRefused = 'R',  // door: why it does not serve this watcher, as text; then it closes
  kLinkKey = 'K',      // watcher: a key: kind byte (KeyKind), code byte
};

constexpr size_t kLinkFrameHeader = 3;
constexpr size_t kLinkMaxPayload = 0xFFFF;

struct LinkInfo {
  uint8_t node = 0;
  int16_t minutesLeft = 0;
  uint32_t seconds = 0;       // how long the session has run
  bool attached = false;      // a watcher holds the keyboard
  uint8_t viewers = 0;        // watchers attached, the keyboard's holder included
  uint32_t pid = 0;
  std::string callerName;     // CP437, as the drop file gave it
};

void LinkAppendFrame(std::string& out, uint8_t type, std::string_view payload);
std::string LinkEncodeInfo(const LinkInfo& info);
bool LinkDecodeInfo(std::string_view payload, LinkInfo& info);

// Collects frames from a byte stream that arrives in pieces.
class LinkReader {
 public:
  void Feed(const char* data, size_t len) { buf_.append(data, len); }
  // The next whole frame, if there is one.
  bool Next(uint8_t& type, std::string& payload);
  size_t Pending() const { return buf_.size() - at_; }

 private:
  std::string buf_;
  size_t at_ = 0;
};

struct LinkCursor {
  int column = 1, row = 1;  // 1-based screen coordinates
  bool visible = true;
  bool operator==(const LinkCursor&) const = default;
};

// Appends a screen frame: the cursor and the runs of cells of `now` that differ from
// `sent` (every cell when `full`); then `sent` and `sentCursor` hold what was sent.
// Returns false (and appends nothing) when neither the cells nor the cursor changed.
bool LinkAppendScreen(std::string& out, const uint8_t* now, const LinkCursor& cursor,
                      uint8_t* sent, LinkCursor& sentCursor, bool full);
// Applies a screen frame's payload to `cells` (ScreenBuffer layout); false when the
// payload is malformed (nothing past the fault is applied).
bool LinkApplyScreen(std::string_view payload, uint8_t* cells, LinkCursor& cursor);
