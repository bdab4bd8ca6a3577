// Software interrupts on Linux: 14h goes to the serial driver; the DOS and multitasker
// services answer as plain DOS 5.0 without DESQview, Windows or OS/2 would.
#include "platform/link/fossil_linux.h"
#include "platform/pc/host.h"

void Intr(uint8_t number, Regs& regs) {
  switch (number) {
    case 0x14:
      FossilDriverCall(regs);
      return;
    case 0x21:
      if (regs.ah() == 0x2B) {
        regs.set_al(0xFF);  // the DESQview check's date is invalid: no DESQview
      } else if (regs.ah() == 0x30) {
        regs.ax = 0x0005;  // major version in AL, minor in AH
      }
      return;
    case 0x2F:
      if (regs.ax == 0x1600) regs.set_al(0x00);  // no enhanced-mode Windows
      return;
    default:
      return;  // time-slice releases (15h AX=1000h, 2Fh AX=1680h) have no one to go to
  }
}
