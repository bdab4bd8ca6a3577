// A small driver for counting instructions: feeds a screen file once to one
// interpreter inside a function of its own, so that callgrind can count that function
// alone (--toggle-collect=FeedDoor or FeedVterm).
//   bench_ansi_count door|vterm FILE
//   bench_ansi_count --probe      exit status 0 when the interpreter draws
#include <vterm.h>

#include <cstring>

#include "bench/screen_bytes.h"
#include "door/ansi.h"
#include "door/session.h"
#include "platform/pc/console.h"
#include "tests/sim/sim.h"

extern "C" {

__attribute__((noinline)) void FeedDoor(const std::vector<Text>* texts) {
  for (const Text& t : *texts) LocalAnsiWrite(t);
}

__attribute__((noinline)) void FeedVterm(VTerm* vt, const std::string* data) {
  for (size_t i = 0; i < data->size(); i += 4096)
    vterm_input_write(vt, data->data() + i, std::min<size_t>(4096, data->size() - i));
}

}

namespace {
void Discard(const char*, size_t, void*) {}
}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--probe") == 0) {
    // Whether the interpreter draws at all (it may not be built yet).
    static sim::Machine machine;
    sim::Attach(machine);
    Session.localMode = true;
    LocalAnsiWrite("\x1b[1;31mA");
    return sim::CharAt(1, 1) == 'A' && sim::AttrAt(1, 1) == 12 ? 0 : 1;
  }
  if (argc < 3) return 2;
  std::string data = bench::ReadWholeFile(argv[2]);
  if (std::strcmp(argv[1], "door") == 0) {
    static sim::Machine machine;
    sim::Attach(machine);
    Session.localMode = true;
    Session.ansiEnabled = true;
    ConsoleWindow(1, 1, kScreenColumns, kScreenRows - 1);
    std::vector<Text> texts = bench::SplitIntoTexts(data);
    FeedDoor(&texts);
    return 0;
  }
  VTerm* vt = vterm_new(25, 80);
  vterm_set_utf8(vt, 0);
  vterm_output_set_callback(vt, Discard, nullptr);
  vterm_screen_reset(vterm_obtain_screen(vt), 1);
  FeedVterm(vt, &data);
  vterm_free(vt);
  return 0;
}
