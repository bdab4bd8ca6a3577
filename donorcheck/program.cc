#include "donorcheck/program.h"

#include <cstdio>
#include <cstdlib>

// Placeholder until the door program is built.
void DonorCheckMain() {
  std::fprintf(stderr, "donorcheck: not built yet\n");
  std::abort();
}
void ShowBanner() {}
void ShowDonorThanks() {}
void ShowNonDonorAppeal() {}
void ShowRegisterPrompt() {}
