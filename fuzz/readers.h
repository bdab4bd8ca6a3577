// The text-file readers (FileReadLine, FileSkipLine, FileEof, FileReadInt) on a real file,
// driven by a script of calls taken from the input and compared call by call with the
// reference rules.
//
// Input: byte 0 = flags (low 4 bits: number of scripted calls), then one byte per scripted
// call (0 read line, 1 skip line, 2 read integer, 3 end-of-file test), then the file's
// bytes. After the script the rest of the file is read line by line to its end.
//
// With `boundary` the data sits behind a filler that ends 1-64 bytes (byte 1 of the input)
// before the readers' 64 KiB buffer boundary, so that a CR LF pair, a line or a number
// straddles two buffer fills. Such an input costs a hundred ordinary ones, so it has a
// target of its own.
#pragma once

#include "fuzz/support.h"
#include "platform/pc/files.h"

namespace fuzz {

// One line of filler, skipped before the script runs.
inline std::string Filler(size_t length) {
  std::string s(length - 1, 'x');
  s += '\n';
  return s;
}

inline int FuzzReaders(const uint8_t* data, size_t size, bool boundary) {
  EnterScratchDir();
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  size_t calls = flags & 0x0F;
  if (size < 1 + calls) return 0;
  const uint8_t* script = data + 1;
  std::string content;
  if (boundary) content = Filler(64 * 1024 - (size > 1 ? data[1] & 0x3F : 0) - 1);
  content.append(reinterpret_cast<const char*>(data + 1 + calls), size - 1 - calls);
  WriteFileOrDie("DATA.TXT", content);

  std::set<int> before = OpenDescriptors();
  TextFile f;
  FUZZ_CHECK(FileOpenRead(f, "data.txt") == 0, "cannot open the data file by its DOS name");
  RefReader ref{content};
  if (boundary) {
    FUZZ_CHECK(FileSkipLine(f) == 0, "skipping the filler failed");
    ref.pos = content.size() - (size - 1 - calls);
  }

  auto readLine = [&](bool keep) {
    Text line;
    int err = keep ? FileReadLine(f, line) : FileSkipLine(f);
    FUZZ_CHECK(err == 0, "line read failed with %d", err);
    std::string want = ref.ReadLine();
    if (keep)
      FUZZ_CHECK(line.View() == want, "line at %zu: got %s, expected %s", ref.pos,
                 Show(line.View()).c_str(), Show(want).c_str());
  };
  for (size_t i = 0; i < calls; ++i) {
    switch (script[i] & 3) {
      case 0:
      case 1:
        readLine((script[i] & 3) == 0);
        break;
      case 2: {
        int32_t got = -1, want = -1;
        int err = FileReadInt(f, got);
        int wantErr = ref.ReadInt(want);
        FUZZ_CHECK(err == wantErr && got == want, "integer: got %d (error %d), expected %d (error %d)",
                   got, err, want, wantErr);
        break;
      }
      case 3:
        FUZZ_CHECK(FileEof(f) == ref.Eof(), "end-of-file test differs at %zu", ref.pos);
        break;
    }
  }
  // Every read consumes at least one byte until the end, so this is bounded.
  while (!ref.Eof()) {
    FUZZ_CHECK(!FileEof(f), "end of file reported early at %zu", ref.pos);
    readLine(true);
  }
  FUZZ_CHECK(FileEof(f), "end of file not reported");
  Text last;
  FUZZ_CHECK(FileReadLine(f, last) == 0 && last.Empty(), "a read at the end gave %s",
             Show(last.View()).c_str());
  FUZZ_CHECK(FileClose(f) == 0, "close failed");
  FUZZ_CHECK(CountDescriptorsSince(before) == 0, "a descriptor stayed open after close");
  return 0;
}

}  // namespace fuzz
