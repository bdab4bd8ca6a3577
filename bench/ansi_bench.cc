// The local ANSI interpreter alone, in process, against libvterm on the same bytes.
// The screen file comes from BENCH_SCREEN_FILE. `--probe` only checks that the
// interpreter draws (exit status 0) so the harness can tell a missing module apart.
#include <benchmark/benchmark.h>
#include <vterm.h>

#include <cstdlib>
#include <cstring>

#include "bench/screen_bytes.h"
#include "door/ansi.h"
#include "door/session.h"
#include "platform/pc/console.h"
#include "tests/sim/sim.h"

namespace {

sim::Machine machine;
std::string data;
std::vector<Text> texts;

// As the door sets the console up: rows 1-24, row 25 for the status line. A local
// session, so that cursor reports are not answered over a link.
void FreshConsole() {
  sim::Attach(machine);
  Session.localMode = true;
  Session.ansiEnabled = true;
  ConsoleWindow(1, 1, kScreenColumns, kScreenRows - 1);
}

void BM_LocalAnsiWrite(benchmark::State& state) {
  FreshConsole();
  for (auto _ : state) {
    for (const Text& t : texts) LocalAnsiWrite(t);
    benchmark::DoNotOptimize(ScreenBuffer()[0]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_AnsiFeedChar(benchmark::State& state) {
  FreshConsole();
  for (auto _ : state) {
    for (char c : data) AnsiFeedChar(static_cast<uint8_t>(c));
    benchmark::DoNotOptimize(ScreenBuffer()[0]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void Discard(const char*, size_t, void*) {}

void BM_VtermInputWrite(benchmark::State& state) {
  VTerm* vt = vterm_new(25, 80);
  vterm_set_utf8(vt, 0);
  vterm_output_set_callback(vt, Discard, nullptr);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_reset(screen, 1);
  for (auto _ : state) {
    for (size_t i = 0; i < data.size(); i += 4096)
      vterm_input_write(vt, data.data() + i, std::min<size_t>(4096, data.size() - i));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  vterm_free(vt);
}

BENCHMARK(BM_LocalAnsiWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnsiFeedChar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VtermInputWrite)->Unit(benchmark::kMillisecond);

int Probe() {
  FreshConsole();
  LocalAnsiWrite("\x1b[1;31mA");
  return sim::CharAt(1, 1) == 'A' && sim::AttrAt(1, 1) == 12 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--probe") == 0) return Probe();
  data = bench::ReadWholeFile(std::getenv("BENCH_SCREEN_FILE"));
  texts = bench::SplitIntoTexts(data);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
