/*
 * Passes on the command line before DonorSetupMain, which reads it first.
 */
#include "donorsetup/setup.h"
#include "platform/pc/cmdline.h"
#include "platform/process/linux.h"

int main(int argc, char** argv) {
  SetCommandLine(argc, argv);
  LinuxSetupHostStart();
  DonorSetupMain();
  return 0;
}
