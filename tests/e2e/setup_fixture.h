// What the setup program's end-to-end tests share: the prompts, the old files a test
// starts from and the checks of what a run leaves behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {

inline constexpr char kPrompts[] =
    "BBS Name:Sysop Name:Locked Baud Rate 0 If You Do Not Lock Your Ports:"
    "What Level Is Your Highest NOT DONATING ACCESS!:";
inline constexpr char kOldConfig[] = "Old Board\r\nOld Sysop\r\nDORINFO.DEF\r\n2400\r\n";
inline constexpr char kOldLevel[] = "10\r\n";

inline void WriteOldFiles(const Scratch& dir) {
  dir.Write("KELVANE.CFG", kOldConfig);
  dir.Write("LEVEL.CFG", kOldLevel);
}

inline void ExpectOldFiles(const Scratch& dir) {
  EXPECT_EQ(dir.Read("KELVANE.CFG"), kOldConfig);
  EXPECT_EQ(dir.Read("LEVEL.CFG"), kOldLevel);
}

inline bool IsRuntimeError(const std::string& out, int code) {
  char num[4];
  std::snprintf(num, sizeof num, "%03d", code);
  return std::regex_search(
      out, std::regex(std::string("Runtime error ") + num + " at [0-9A-F]{4}:[0-9A-F]{4}\\.\r\n"));
}

// Entries a run must never leave behind: this program's temporaries, anywhere below `root`.
inline std::vector<std::string> StrayFiles(const std::string& root) {
  std::vector<std::string> stray;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(".donorsetup-") != std::string::npos ||
        std::regex_match(name, std::regex(".*\\.new[0-9]+")))
      stray.push_back(it->path().string());
  }
  return stray;
}

}  // namespace e2e
