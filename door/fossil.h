// The door's side of the FOSSIL serial link: each operation is one or two calls of the
// driver on interrupt 14h, with the port in Session.comPort.
#pragma once

#include <cstdint>

#include "platform/pc/text.h"

bool FossilInit();
void FossilDeinit();
void FossilFlush();
void FossilSendChar(uint8_t ch);
void FossilSendString(const Text& text);
void FossilReadChar(uint8_t& ch);
bool FossilCarrier();
bool FossilDataReady();
// Both answers of one status request, for a wait loop's pass: whether a received
// character waits (portStatus then holds the line status) and whether the carrier is
// present. Kept as the driver's status word, so that a pass tests two bits.
struct FossilLineState {
  uint16_t status = 0;  // line status in the high byte, modem status in the low
  bool DataReady() const { return (status & 0x0100) != 0; }
  bool Carrier() const { return (status & 0x0080) != 0; }
};
FossilLineState FossilLook();
