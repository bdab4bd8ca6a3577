#include "door/multitasker.h"

#include "door/session.h"
#include "platform/pc/host.h"

void ReleaseTimeSlice() {
  Regs r;
  if (Session.desqviewPresent) {
    r.ax = 0x1000;
    Intr(0x15, r);
  } else if (Session.winOs2Present) {
    r.ax = 0x1680;
    Intr(0x2F, r);
  } else {
    // No multitasker to hand the slice to: the host gives the processor back itself.
    HostReleaseTimeSlice();
  }
}

void DetectMultitasker() {
  Session.winOs2Present = false;
  Session.desqviewPresent = DetectDesqview();
  if (!Session.desqviewPresent) {
    Session.winOs2Present = DetectWindows();
    // OS/2 reports a DOS major version of 10 or more to the programs it runs.
    if (!Session.winOs2Present) Session.winOs2Present = DosVersion() >= 256;
  }
}

bool DetectDesqview() {
  // A set-date call with an impossible date ("DESQ"); plain DOS refuses it with AL = FFh.
  Regs r;
  r.ax = 0x2B01;
  r.cx = 0x4445;
  r.dx = 0x5351;
  Intr(0x21, r);
  return r.al() != 0xFF;
}

bool DetectWindows() {
  Regs r;
  r.ax = 0x1600;
  Intr(0x2F, r);
  uint8_t al = r.al();
  return !(al == 0x00 || al == 0x01 || al == 0x80 || al == 0xFF);
}

uint16_t DosVersion() {
  Regs r;
  r.ax = 0x3000;
  Intr(0x21, r);
  uint8_t major = r.al();
  uint8_t minor = r.ah();
  return static_cast<uint16_t>((major / 10) * 256 + minor);
}
