// The text-file readers with the data across the 64 KiB buffer boundary: see
// fuzz/readers.h.
#include "fuzz/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::FuzzReaders(data, size, true);
}
