#include "door/fossil.h"

#include "door/session.h"
#include "platform/pc/host.h"

namespace {

constexpr uint8_t kLineDataReady = 0x01;   // line status (high byte of 03h)
constexpr uint8_t kModemCarrier = 0x80;    // modem status (low byte of 03h)

Regs Call(uint8_t function, uint8_t al = 0) {
  Regs r;
  r.set_ah(function);
  r.set_al(al);
  r.dx = static_cast<uint16_t>(Session.comPort);
  Intr(0x14, r);
  return r;
}

uint8_t LineStatus() { return Call(0x03).ah(); }

// Line-parameter byte for a rate: rate code in bits 7-5, then no parity, one stop bit,
// eight data bits. The rate field has no code for 57600 and above; those reuse the
// bytes of 300 and 1200. Returns false for a rate the table does not name.
bool RateByte(uint16_t rate, uint8_t& byte) {
  if (rate > 57600) {
    byte = 0x83;
    return true;
  }
  switch (rate) {
    case 300: byte = 0x43; return true;
    case 600: byte = 0x63; return true;
    case 1200: byte = 0x83; return true;
    case 2400: byte = 0xA3; return true;
    case 4800: byte = 0xC3; return true;
    case 9600: byte = 0xE3; return true;
    case 19200: byte = 0x03; return true;
    case 38400: byte = 0x23; return true;
    case 57600: byte = 0x43; return true;
    default: return false;
  }
}

}  // namespace

bool FossilInit() {
  Regs r;
  r.set_ah(0x04);
  r.bx = 0;
  r.dx = static_cast<uint16_t>(Session.comPort);
  Intr(0x14, r);
  if (r.ax != 0x1954) return false;
  // An unnamed rate leaves portStatus as it is and sets the line with that byte; the
  // driver keeps the line's own settings for bytes without eight data bits.
  uint8_t byte;
  if (RateByte(Session.connectRate, byte)) Session.portStatus = byte;
  Call(0x00, Session.portStatus);
  return true;
}

void FossilDeinit() { Call(0x05); }

void FossilFlush() { Call(0x08); }

void FossilSendChar(uint8_t ch) { Call(0x01, ch); }

// Made once per character sent and once per pass of a wait loop: the driver's call is
// inlined into them where the build can see it (the Release build's whole-program
// optimisation), so that its short path costs a few instructions, not a call chain.
#define DOOR_HOT_CALL __attribute__((flatten))

DOOR_HOT_CALL void FossilSendString(const Text& text) {
  for (int i = 0; i < text.Length(); ++i) FossilSendChar(text[i]);
}

void FossilReadChar(uint8_t& ch) {
  ch = 0;
  Session.portStatus = LineStatus();
  if (Session.portStatus & kLineDataReady) {
    Session.portStatus = Call(0x02).al();
    ch = Session.portStatus;
  }
}

bool FossilCarrier() {
  Session.portStatus = Call(0x03).al();
  return (Session.portStatus & kModemCarrier) != 0;
}

bool FossilDataReady() {
  Session.portStatus = LineStatus();
  return (Session.portStatus & kLineDataReady) != 0;
}

DOOR_HOT_CALL FossilLineState FossilLook() {
  const Regs r = Call(0x03);
  Session.portStatus = r.ah();
  return FossilLineState{r.ax};
}
