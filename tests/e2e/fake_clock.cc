#include "tests/e2e/fake_clock.h"

#include <glob.h>
#include <unistd.h>

#include <cstdlib>

namespace e2e {

std::string FakeTimeLibrary() {
  glob_t g{};
  std::string found;
  if (glob("/usr/lib/*/faketime/libfaketime.so.1", 0, nullptr, &g) == 0 && g.gl_pathc > 0)
    found = g.gl_pathv[0];
  globfree(&g);
  if (found.empty() && access("/usr/lib/faketime/libfaketime.so.1", R_OK) == 0)
    found = "/usr/lib/faketime/libfaketime.so.1";
  return found;
}

bool FastClock(DoorOptions& o, int times) {
  const std::string lib = FakeTimeLibrary();
  if (lib.empty()) return false;
  o.program = DONORCHECK_DYNAMIC_BIN;
  const char* asan = std::getenv("ASAN_OPTIONS");
  o.env.push_back("LD_PRELOAD=" + lib);
  // The wall clock and the monotonic clocks start at their real values and run `times`
  // as fast; poll() and nanosleep() sleep for that much less.
  o.env.push_back("FAKETIME=+0 x" + std::to_string(times));
  // A sanitizer's runtime is then not the first library: it may still run.
  o.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0");
  return true;
}

}  // namespace e2e
