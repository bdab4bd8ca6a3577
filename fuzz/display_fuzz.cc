// DisplayFile on a screen file from the input, shown to a remote caller who answers the
// More prompts with keys from the input. The run is replayed from the reference reading
// of the file (every byte up to Ctrl-Z written alone, a prompt at the 24th LF and every
// 23 after, the key in place of that LF, N or n stopping, a NUL from the caller no key)
// through the output primitives on a second machine: the bytes sent to the caller and the
// local screen must be the same. A run that needs more keys than the caller sends must be
// waiting for one, and only such a run.
//
// Input: byte 0 = flags (bit 0 paging), byte 1 = number of keys k (mod 8), k keys, then
// the file.
#include <cstring>

#include "door/ansi.h"
#include "door/display.h"
#include "door/output.h"
#include "door/pipe.h"
#include "fuzz/door.h"
#include "platform/pc/console.h"

namespace {

bool gPaging = false;

void Prepare() {
  Ansi.ansiFg = 15;
  Session.ansiEnabled = false;
  Session.localMode = false;
  Session.lineCount = 1;
  Session.currentFg = 14;
  Session.currentBg = 0;
  Session.graphicsMode = 3;
  // As after start-up: without it a wait for a key never gives the processor back.
  Session.statusLineEnabled = true;
  ConsoleWindow(1, 1, 80, 24);
}

void Show() {
  Prepare();
  DisplayFile("SCREEN", gPaging);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::EnterScratchDir();
  if (size < 2) return 0;
  gPaging = data[0] & 1;
  const size_t k = data[1] % 8;
  if (size < 2 + k) return 0;
  const std::string keys(reinterpret_cast<const char*>(data + 2), k);
  const std::string_view file(reinterpret_cast<const char*>(data + 2 + k), size - 2 - k);
  fuzz::WriteFileOrDie("SCREEN.ANS", file);

  sim::Machine a;
  a.CallerSends(0, keys);
  a.stallAfterMs = 2000;  // virtual: long enough to show a run is waiting, short to run
  fuzz::DoorRun run = fuzz::RunDoor<Show>(a);
  FUZZ_CHECK(run.result.stalled || run.returned, "the display ended the program (exit code %d)",
             run.result.exitCode);
  FUZZ_CHECK(run.leftOpen == 0 || run.result.stalled, "the screen file stayed open");
  uint8_t shown[kScreenColumns * kScreenRows * 2];
  std::memcpy(shown, ScreenBuffer(), sizeof shown);
  if (!run.result.stalled)
    FUZZ_CHECK(Session.ansiEnabled == false && Session.currentFg == 14 && Session.currentBg == 0,
               "ANSI %d, colours %u/%u not given back", Session.ansiEnabled, Session.currentFg, Session.currentBg);

  // The replay.
  sim::Machine b;
  sim::Attach(b);
  Prepare();
  Session.ansiEnabled = true;
  size_t nextKey = 0;
  bool needsMoreKeys = false;
  int lines = 0;
  for (unsigned char c : file) {
    if (c == 26) break;
    if (c == '\n') ++lines;
    if (lines == 24 && gPaging) {
      lines = 1;
      DoorNewLine();
      WritePipe("|09More? |07[|10Y|07/|03n|07]");
      // A NUL from the caller is no key (key value 0): the wait goes on past it.
      while (nextKey < keys.size() && keys[nextKey] == 0) ++nextKey;
      if (nextKey == keys.size()) {
        needsMoreKeys = true;
        break;
      }
      c = static_cast<unsigned char>(keys[nextKey++]);
      for (int i = 0; i < 12; ++i) DoorWrite(Text::Char(8));
      ConsoleClearEol();
      if (c == 'N' || c == 'n') break;
    }
    DoorWrite(Text::Char(c));
  }
  if (!needsMoreKeys) SetColors(14, 0);

  FUZZ_CHECK(run.result.stalled == needsMoreKeys, "waiting for a key: %d, expected %d", run.result.stalled,
             needsMoreKeys);
  FUZZ_CHECK(a.sent == b.sent, "sent %s, expected %s", fuzz::Show(a.sent.substr(0, 400)).c_str(),
             fuzz::Show(b.sent.substr(0, 400)).c_str());
  // A run still waiting has drawn the status line meanwhile; the replay has no wait.
  if (!needsMoreKeys)
    FUZZ_CHECK(std::memcmp(shown, ScreenBuffer(), sizeof shown) == 0, "the local screen differs from the replay");
  return 0;
}
