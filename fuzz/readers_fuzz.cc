// The text-file readers on small files: see fuzz/readers.h.
#include "fuzz/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::FuzzReaders(data, size, false);
}
