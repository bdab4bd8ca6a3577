#include "donorsetup/setup.h"
#include "platform/cmdline.h"
#include "platform/linux.h"

int main(int argc, char** argv) {
  SetCommandLine(argc, argv);
  LinuxSetupHostStart();
  DonorSetupMain();
  return 0;
}
