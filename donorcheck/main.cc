#include "donorcheck/program.h"
#include "platform/cmdline.h"
#include "platform/linux.h"

int main(int argc, char** argv) {
  SetCommandLine(argc, argv);
  LinuxDoorHostStart();
  DonorCheckMain();
  return 0;
}
