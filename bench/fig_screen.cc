// Screen-file throughput: what the caller receives per second while the door shows a
// big screen file, beside cat and libvterm interpreting the same bytes.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#ifdef HAVE_VTERM
#include <vterm.h>
#endif

#include "harness.h"

namespace bench {

// Bytes per second the caller receives from the key that ends the banner's wait until
// the appeal after the screen file starts; with the sysop's pty, until the appeal shows
// on both the caller's link and the sysop's terminal (the last frame of the display).
std::optional<double> DoorScreenRate(const std::string& dir, Console console) {
  auto d = WaitingDoor(dir, console, 10);
  if (!d) return std::nullopt;
  // A word of the appeal with no blank in it: a renderer may skip blank cells.
  const std::string sysopMark = "unregistered";
  if (console == Console::kPty) {
    std::lock_guard<std::mutex> lock(d->sysopMutex);
    d->sysopText = Plain();
    d->sysopMark = sysopMark;
  }
  Plain plain;
  long long bytes = 0;
  double t0 = Now();
  bool ok = WriteAll(d->sock, "x") && ReadUntil(d->sock, plain, kAppeal, 600, &bytes);
  double t1 = Now();
  bool drawn = true;
  if (ok && console == Console::kPty) {
    const double end = Now() + 10;
    double at = 0;
    while (Now() < end) {
      {
        std::lock_guard<std::mutex> lock(d->sysopMutex);
        at = d->sysopMarkAt;
      }
      if (at > 0) break;
      SleepFor(0.001);
    }
    drawn = at > 0;
    t1 = std::max(t1, at);
  }
  Stop(*d);
  if (!ok || !drawn) {
    whyNoDoor = !ok ? (linkClosed ? "the door ended before the appeal" : "no appeal after the file")
                    : "the appeal never showed on the sysop's terminal";
    return std::nullopt;
  }
  return bytes / (t1 - t0);
}

// Seconds from the key that ends the banner's wait until the appeal after the screen
// file, with the port setting `ports` (the harness runs with it unset).
std::optional<double> DoorScreenSeconds(const std::string& dir, const char* ports,
                                        Console link, long long* wire = nullptr,
                                        std::string* raw = nullptr) {
  setenv("DONORCHECK_PORTS", ports, 1);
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
// quickest of three each. Beside it, cat of the very bytes each run put on the wire, over
// the same kind of link, so that what the wire's more bytes cost any program (a pty moves
// bytes at a cost each) shows apart from what the door's translation adds.
constexpr double kUtf8Ratio = 0.8;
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
  long long plainWire = 0, utf8Wire = 0;
  std::string plainRaw, utf8Raw;
  for (int i = 0; i < 3; ++i) {
    if (i == 0) {
      plainRaw.clear();
      utf8Raw.clear();
    }
    quickest(plain, DoorScreenSeconds(dir, ports, link, &plainWire, i == 0 ? &plainRaw : nullptr));
    quickest(utf8, DoorScreenSeconds(dir, marked.c_str(), link, &utf8Wire,
                                     i == 0 ? &utf8Raw : nullptr));
  }
  const std::string figure =
      std::string("screen file, utf8 link / plain link, ") + LinkName(link) + size;
  const std::string target = Fmt(">= %.1fx plain", kUtf8Ratio);
  if (!plain || !utf8) {
    AddNa(figure, whyNoDoor, "-", target);
    return;
  }
  const double with = fileBytes / *utf8, without = fileBytes / *plain;
  const std::string expansion =
      plainWire > 0 ? Fmt("; %.2fx the bytes on the wire", static_cast<double>(utf8Wire) / plainWire)
                    : "";
  AddRow({figure, MBs(with), MBs(without) + " (plain link" + expansion + ")", Ratio(with, without),
          target, Met(with >= kUtf8Ratio * without)});
  // The wire's bytes of the first runs, moved by cat: the same takes turns again.
  const std::string beside = figure + ", beside cat of the same bytes";
  const std::string plainFile = opt.work + "/wire-plain.bin", utf8File = opt.work + "/wire-utf8.bin";
  if (plainRaw.empty() || utf8Raw.empty() || !WriteFile(plainFile, plainRaw) ||
      !WriteFile(utf8File, utf8Raw)) {
    AddNa(beside, "the wire's bytes not kept", "-", "-");
    return;
  }
  std::optional<double> catPlain, catUtf8;
  for (int i = 0; i < 3; ++i) {
    quickest(catPlain, CatSeconds(plainFile, link));
    quickest(catUtf8, CatSeconds(utf8File, link));
  }
  if (!catPlain || !catUtf8) {
    AddNa(beside, "cat did not run", "-", "-");
    return;
  }
  const double doorShare = *plain / *utf8, catShare = *catPlain / *catUtf8;
  AddRow({beside, Fmt("%.2fx", doorShare),
          Fmt("%.2fx (cat of the same bytes: ", catShare) +
              MBs(static_cast<double>(utf8Raw.size()) / *catUtf8) + " utf8, " +
              MBs(static_cast<double>(plainRaw.size()) / *catPlain) + " plain)",
          Ratio(doorShare, catShare), "-", "-"});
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

#ifdef HAVE_VTERM
void DiscardOutput(const char*, size_t, void*) {}

double VtermRate(const std::string& data) {
  VTerm* vt = vterm_new(25, 80);
  vterm_set_utf8(vt, 0);
  vterm_output_set_callback(vt, DiscardOutput, nullptr);
  vterm_screen_reset(vterm_obtain_screen(vt), 1);
  double t0 = Now();
  for (size_t i = 0; i < data.size(); i += 4096)
    vterm_input_write(vt, data.data() + i, std::min<size_t>(4096, data.size() - i));
  double t1 = Now();
  vterm_free(vt);
  return data.size() / (t1 - t0);
}
#endif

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
  // The floor: cat of the same bytes over the same kind of link, the door's run and
  // cat's taking turns.
  std::optional<double> headless;
  for (Console link : {Console::kNone, Console::kPtyLink}) {
    std::optional<double> door, cat;
    for (int i = 0; i < 2; ++i) {
      cat = best(cat, CatRate(screenFile, link));
      door = best(door, DoorScreenRate(dir, link));
    }
    if (link == Console::kNone) headless = door;
    const std::string fig = std::string("screen file to caller vs cat, ") + LinkName(link) + size;
    const std::string catText = cat ? MBs(*cat) + " (cat, same link)" : "n/a";
    if (!door)
      AddNa(fig, whyNoDoor, catText, "-");
    else
      AddRow({fig, MBs(*door), catText, cat ? Ratio(*door, *cat) : "-", "-", "-"});
  }
  // The interpreter's reference: libvterm interpreting the same bytes in this process.
  std::optional<double> vterm;
#ifdef HAVE_VTERM
  vterm = std::max(VtermRate(data), VtermRate(data));
#endif
  std::optional<double> drawn;
  if (headless) drawn = DoorScreenRate(dir, Console::kPty);
  const std::string vtText = vterm ? MBs(*vterm) + " (libvterm)" : "n/a (no libvterm)";
  const std::string target = ">= 2.5x libvterm";
  if (!headless) {
    AddNa("screen file to caller, no terminal" + size, whyNoDoor, vtText, target);
  } else {
    AddRow({"screen file to caller, no terminal" + size, MBs(*headless), vtText,
            vterm ? Ratio(*headless, *vterm) : "-", target,
            vterm ? Met(*headless >= 2.5 * *vterm) : "-"});
    if (drawn)
      AddRow({"screen file to caller and sysop's pty" + size, MBs(*drawn), vtText,
              vterm ? Ratio(*drawn, *vterm) : "-", target,
              vterm ? Met(*drawn >= 2.5 * *vterm) : "-"});
    else
      AddNa("screen file to caller and sysop's pty" + size, whyNoDoor, vtText, target);
  }
  // The utf8 link against the plain one, on both kinds of link, a small and a big file.
  for (size_t mb : {size_t{1}, opt.quick ? size_t{2} : size_t{20}}) {
    const std::string name = "utf8-" + std::to_string(mb);
    const std::string file = opt.work + "/" + name + ".ans";
    {
      const std::string bytes = BuildScreenBytes(mb << 20);
      FILE* f = std::fopen(file.c_str(), "wb");
      if (!f) continue;
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    const std::string board = MakeBoard(name, 10, "100\r\n", file);
    for (Console link : {Console::kNone, Console::kPtyLink})
      Utf8ScreenFigure(board, Fmt(" (%.0f MB)", static_cast<double>(mb)), link,
                       static_cast<double>(mb << 20));
  }
}

}  // namespace bench
