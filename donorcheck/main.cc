/*
 * Sets the terminate handler first, then either answers a help or version request or runs the
 * door.
 */
#include "donorcheck/cxx_runtime.h"
#include "donorcheck/program.h"
#include "donorcheck/usage.h"
#include "platform/pc/cmdline.h"
#include "platform/process/linux.h"

int main(int argc, char** argv) {
  SetDoorTerminateHandler();
  if (DonorCheckUsage(argc, argv)) return 0;
  SetCommandLine(argc, argv);
  LinuxDoorHostStart();
  DonorCheckMain();
  return 0;
}
