// Screen-file throughput: what the caller receives per second while the door shows a
// big screen file, beside cat moving the same bytes over the same kind of link.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "harness.h"

namespace bench {

constexpr double kPtyRatio = 0.9;      // the door's rate over a pty, against cat's
constexpr double kDisplayRatio = 2.0;  // the display path's instructions, against the interpreter's

// Seconds from the key that ends the banner's wait until the appeal after the screen
// file, with the port setting `ports` (the harness runs with it unset).
std::optional<double> DoorScreenSeconds(const std::string& dir, const char* ports, Console link,
                                        long long* wire = nullptr, std::string* raw = nullptr) {
  if (*ports) setenv("DONORCHECK_PORTS", ports, 1);
  auto d = WaitingDoor(dir, link, 10);
  unsetenv("DONORCHECK_PORTS");
  if (!d) return std::nullopt;
  Plain plain;
  double t0 = Now();
  long long bytes = 0;
  bool ok = WriteAll(d->sock, "x") && ReadUntil(d->sock, plain, kAppeal, 600, &bytes, raw);
  double t1 = Now();
  Stop(*d);
  if (wire) *wire = bytes;
  if (!ok) {
    whyNoDoor = linkClosed ? "the door ended before the appeal" : "no appeal after the file";
    return std::nullopt;
  }
  return t1 - t0;
}

// Bytes per second the caller receives from the key that ends the banner's wait until
// the appeal after the screen file starts.
std::optional<double> DoorScreenRate(const std::string& dir, Console link) {
  long long bytes = 0;
  auto t = DoorScreenSeconds(dir, "", link, &bytes);
  if (!t) return std::nullopt;
  return bytes / *t;
}

const char* LinkName(Console link) { return link == Console::kPtyLink ? "pty" : "socket"; }

// Seconds cat takes to move `file` over a link of that kind, from its first byte to its
// last (cat's own start-up left out, as the door's figures start at the key); the bytes
// of the first read are not counted in, so the time is scaled to the whole file.
std::optional<double> CatSeconds(const std::string& file, Console link) {
  auto c = Spawn({FindInPath("cat"), file}, opt.work, link);
  if (!c) return std::nullopt;
  double t0 = 0;
  long long bytes = 0, first = 0;
  char buf[65536];
  for (;;) {
    ssize_t r = read(c->sock, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // end of file, or EIO once the terminal's other side is gone
    if (bytes == 0) {
      t0 = Now();
      first = r;
    }
    bytes += r;
  }
  double t1 = Now();
  Stop(*c);
  if (bytes <= first || t1 <= t0) return std::nullopt;
  return (t1 - t0) * static_cast<double>(bytes) / static_cast<double>(bytes - first);
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// A caller on a link marked utf8: the door translates the whole file on its way out.
// The same file over the same link with and without the mark, taking turns, the
// quickest of three each; the reference is cat of the very bytes each run put on the
// wire, over the same kind of link: what the wire's more bytes cost a program that only
// moves them. The door's translation may cost a tenth of its rate beyond that.
constexpr double kUtf8Ratio = 0.9;
void Utf8ScreenFigure(const std::string& dir, const std::string& size, Console link,
                      double fileBytes) {
  std::optional<double> plain, utf8;
  auto quickest = [](std::optional<double>& best, std::optional<double> t) {
    if (t && (!best || *t < *best)) best = t;
  };
  const char* ports = "*=stdio";
  const std::string marked = std::string(ports) + ",utf8";
  // The bytes on the wire of each: characters above 127 take two or three bytes as
  // UTF-8, so a link that moves bytes at a fixed rate moves the file that much slower.
  std::string plainRaw, utf8Raw;
  for (int i = 0; i < 3; ++i) {
    quickest(plain, DoorScreenSeconds(dir, ports, link, nullptr, i == 0 ? &plainRaw : nullptr));
    quickest(utf8,
             DoorScreenSeconds(dir, marked.c_str(), link, nullptr, i == 0 ? &utf8Raw : nullptr));
  }
  const std::string figure =
      std::string("screen file, utf8 link / plain link, ") + LinkName(link) + size;
  const std::string target = Fmt(">= %.1fx cat's", kUtf8Ratio);
  if (!plain || !utf8) {
    AddNa(figure, whyNoDoor, "-", target);
    return;
  }
  // The wire's bytes of the first runs, moved by cat: the same takes turns again.
  const std::string plainFile = opt.work + "/wire-plain.bin",
                    utf8File = opt.work + "/wire-utf8.bin";
  if (plainRaw.empty() || utf8Raw.empty() || !WriteFile(plainFile, plainRaw) ||
      !WriteFile(utf8File, utf8Raw)) {
    AddNa(figure, "the wire's bytes not kept", "-", target);
    return;
  }
  std::optional<double> catPlain, catUtf8;
  for (int i = 0; i < 3; ++i) {
    quickest(catPlain, CatSeconds(plainFile, link));
    quickest(catUtf8, CatSeconds(utf8File, link));
  }
  if (!catPlain || !catUtf8) {
    AddNa(figure, "cat did not run", "-", target);
    return;
  }
  const double doorShare = *plain / *utf8, catShare = *catPlain / *catUtf8;
  const double with = fileBytes / *utf8, without = fileBytes / *plain;
  AddRow({figure, Fmt("%.2fx (", doorShare) + MBs(with) + " against " + MBs(without) + ")",
          Fmt("%.2fx (cat of the same wire bytes, ", catShare) +
              Fmt("%.2fx as many with utf8)",
                  static_cast<double>(utf8Raw.size()) / static_cast<double>(plainRaw.size())),
          Ratio(doorShare, catShare), target, Timed(doorShare >= kUtf8Ratio * catShare)});
}

std::optional<double> CatRate(const std::string& file, Console link) {
  auto c = Spawn({FindInPath("cat"), file}, opt.work, link);
  if (!c) return std::nullopt;
  double t0 = Now();
  long long bytes = 0;
  char buf[65536];
  for (;;) {
    ssize_t r = read(c->sock, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // end of file, or EIO once the terminal's other side is gone
    bytes += r;
  }
  double t1 = Now();
  Stop(*c);
  return bytes / (t1 - t0);
}

void ScreenFileFigures(const std::string& screenFile, const std::string& data) {
  std::fprintf(stderr, "screen-file throughput (%.1f MB)\n", data.size() / 1e6);
  std::string dir = MakeBoard("screen", 10, "100\r\n", screenFile);
  // The better of two passes on each side, so that one stall of a shared machine does
  // not decide the ratio.
  auto best = [](std::optional<double> a, std::optional<double> b) {
    if (!a) return b;
    if (!b) return a;
    return std::optional<double>(std::max(*a, *b));
  };
  const std::string size = Fmt(" (%.0f MB)", data.size() / 1e6);
  // The reference: cat of the same bytes over the same kind of link, the door's runs and
  // cat's taking turns.
  for (Console link : {Console::kNone, Console::kPtyLink}) {
    std::optional<double> door, cat;
    for (int i = 0; i < 2; ++i) {
      cat = best(cat, CatRate(screenFile, link));
      door = best(door, DoorScreenRate(dir, link));
    }
    const std::string fig = std::string("screen file to caller vs cat, ") + LinkName(link) + size;
    const std::string catText = cat ? MBs(*cat) + " (cat, same link)" : "n/a";
    if (link == Console::kPtyLink) {
      // A pty moves bytes at a cost each, on both sides: the door must keep up with it.
      const std::string target = Fmt(">= %.1fx cat", kPtyRatio);
      if (!door || !cat)
        AddNa(fig, door ? "cat did not run" : whyNoDoor, catText, target);
      else
        AddRow({fig, MBs(*door), catText, Ratio(*door, *cat), target,
                Timed(*door >= kPtyRatio * *cat)});
      continue;
    }
    // A socket moves gigabytes a second: the door's rate is its own work on each byte,
    // judged by its instructions (callgrind): the whole display path (the file read, the
    // interpreter for the local console, the driver's send) at most twice what the
    // interpreter alone takes, the one part that has real work on every byte.
    const std::string target = Fmt("instr/byte <= %.1fx interpreter's", kDisplayRatio);
    const Instructions& c = InstructionCounts(data);
    if (!door) {
      AddNa(fig, whyNoDoor, catText, target);
    } else if (c.display <= 0) {
      AddNa(
          fig,
          MBs(*door) + "; no instruction count: " + (c.whyNot.empty() ? c.whyNoDisplay : c.whyNot),
          catText, target);
    } else {
      AddRow({fig, MBs(*door) + Fmt(", %.1f instr/byte", c.display),
              catText + Fmt("; the interpreter alone %.1f instr/byte", c.interpreter),
              Ratio(*door, cat ? *cat : 0) + Fmt(" (instr %.2fx)", c.display / c.interpreter),
              target, Met(c.display <= kDisplayRatio * c.interpreter)});
    }
  }
  // The utf8 link against the plain one, on both kinds of link, a small and a big file.
  for (size_t mb : {size_t{1}, opt.quick ? size_t{2} : size_t{20}}) {
    const std::string name = "utf8-" + std::to_string(mb);
    const std::string file = opt.work + "/" + name + ".ans";
    if (!WriteFile(file, BuildScreenBytes(mb << 20))) continue;
    const std::string board = MakeBoard(name, 10, "100\r\n", file);
    for (Console link : {Console::kNone, Console::kPtyLink})
      Utf8ScreenFigure(board, Fmt(" (%.0f MB)", static_cast<double>(mb)), link,
                       static_cast<double>(mb << 20));
  }
}

}  // namespace bench
