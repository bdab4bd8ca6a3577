// Scratch boards: a door directory with the board's files for one caller, and the
// screen-file bytes the throughput figures send.
#include <algorithm>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

#include "harness.h"

namespace bench {

// A board's files for one caller: DOOR.SYS with COM1, 999 minutes and an ANSI
// terminal; `level` is the caller's security level, `levelFile` LEVEL.CFG's content.
std::string MakeBoard(const std::string& name, int level, const std::string& levelFile,
                      const std::string& screenFile) {
  fs::path dir = fs::path(opt.work) / name;
  fs::create_directories(dir);
  auto put = [&](const char* file, const std::string& content) {
    std::ofstream f(dir / file, std::ios::binary | std::ios::trunc);
    f << content;
  };
  put("KELVANE.CFG", "Bench Board\r\nSam Sysop\r\nDOOR.SYS\r\n0\r\n");
  const char* lines[20] = {"COM1:",       "38400",      "8",        "1",      "38400",
                           "Y",           "Y",          "Y",        "Y",      "JOHN SMITH",
                           "SPRINGFIELD", "555-0100",   "555-0101", "SECRET", "",
                           "12",          "01/01/2026", "59940",    "999",    "GR"};
  std::string ds;
  std::string lvl = std::to_string(level);
  for (int i = 0; i < 20; ++i) ds += std::string(i == 14 ? lvl.c_str() : lines[i]) + "\r\n";
  put("DOOR.SYS", ds);
  put("LEVEL.CFG", levelFile);
  if (!screenFile.empty()) {
    std::error_code ec;
    fs::remove(dir / "UNREG.ANS", ec);
    fs::create_hard_link(screenFile, dir / "UNREG.ANS", ec);
    if (ec) fs::copy_file(screenFile, dir / "UNREG.ANS", fs::copy_options::overwrite_existing);
  }
  return dir.string();
}

// The corpus files, each cut at its Ctrl-Z (the door stops a file there), repeated
// until `size` bytes.
std::string BuildScreenBytes(size_t size) {
  std::vector<std::string> pieces;
  std::vector<fs::path> files;
  std::error_code ec;
  for (const std::string& dir : opt.corpus) {
    std::vector<fs::path> here;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::string ext = it->path().extension().string();
      std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
      if (it->is_regular_file() && ext == ".ans") here.push_back(it->path());
    }
    ec.clear();
    std::sort(here.begin(), here.end());
    files.insert(files.end(), here.begin(), here.end());
  }
  for (const fs::path& f : files) {
    std::string d = Slurp(f.string());
    size_t z = d.find('\x1a');
    if (z != std::string::npos) d.resize(z);
    if (!d.empty()) pieces.push_back(d);
  }
  std::string out;
  if (pieces.empty()) {
    // No corpus on this machine: a generated screen of colours, moves and text.
    std::string s;
    for (int row = 1; row <= 24; ++row) {
      s += "\x1b[" + std::to_string(row) + ";1H";
      for (int i = 0; i < 20; ++i)
        s += "\x1b[" + std::to_string(30 + (row + i) % 8) + ";" + std::to_string(40 + i % 8) +
             "m\xdb\xb2\xb1\xb0";
    }
    pieces.push_back(s + "\x1b[0m\r\n");
  }
  while (out.size() < size)
    for (const std::string& p : pieces) out += p;
  return out;
}

}  // namespace bench
