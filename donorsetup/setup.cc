#include "donorsetup/setup.h"

#include <cstdio>
#include <cstdlib>

// Placeholder until the setup program is built.
void DonorSetupMain() {
  std::fprintf(stderr, "donorsetup: not built yet\n");
  std::abort();
}
