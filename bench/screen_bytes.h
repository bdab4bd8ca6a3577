// The bytes the in-process benchmarks feed to the interpreters: a screen file that the
// harness built (the corpus concatenated, each file cut at its Ctrl-Z), read whole.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/pc/text.h"

namespace bench {

inline std::string ReadWholeFile(const char* path) {
  std::string data;
  FILE* f = path ? std::fopen(path, "rb") : nullptr;
  if (!f) {
    std::fprintf(stderr, "cannot read screen file %s\n", path ? path : "(unset)");
    std::exit(2);
  }
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  std::fclose(f);
  return data;
}

// The door hands its interpreter texts of at most 255 characters.
inline std::vector<Text> SplitIntoTexts(const std::string& data) {
  std::vector<Text> texts;
  for (size_t i = 0; i < data.size(); i += Text::kMax)
    texts.emplace_back(std::string_view(data).substr(i, Text::kMax));
  return texts;
}

}  // namespace bench
