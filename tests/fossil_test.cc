/*
 * Checks the FOSSIL serial driver calls against a simulated machine, which logs each call in
 * m.fossil and supplies the replies. FossilFunctions gives the logged function numbers in hex, in
 * call order, so a test can prove that no extra call was made. Session is global and outlives each
 * test, so tests set the fields they depend on.
 */
#include "door/fossil.h"

#include <gtest/gtest.h>

#include "door/session.h"
#include "tests/sim/sim.h"

namespace {

class FossilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Attach(m);
    // Not zero, so a call that left the port out would show in the log.
    Session.comPort = 2;
  }
  sim::Machine m;
};

TEST_F(FossilTest, InitAsksForTheDriverThenSetsTheLine) {
  Session.connectRate = 38400;
  EXPECT_TRUE(FossilInit());
  ASSERT_EQ(m.FossilFunctions(), "04 00");
  EXPECT_EQ(m.fossil[0].bx, 0);
  EXPECT_EQ(m.fossil[0].port, 2);
  EXPECT_EQ(m.fossil[1].port, 2);
  EXPECT_EQ(m.fossil[1].al, 0x23);
  EXPECT_EQ(Session.portStatus, 0x23);
}

TEST_F(FossilTest, InitWithoutDriverSetsNoLine) {
  m.fossilPresent = false;
  Session.connectRate = 2400;
  // A marker value: finding it afterwards proves that a failed init leaves portStatus alone.
  Session.portStatus = 0x55;
  EXPECT_FALSE(FossilInit());
  EXPECT_EQ(m.FossilFunctions(), "04");
  EXPECT_EQ(Session.portStatus, 0x55);
}

TEST_F(FossilTest, RateTable) {
  struct Case {
    uint16_t rate;
    uint8_t byte;
  };
  // The low five bits are the same in each row; the top three vary with the rate. Bytes repeat:
  // 57600 gives 0x43 like 300, and rates above it give 0x83 like 1200.
  const Case cases[] = {
      {300, 0x43},   {600, 0x63},   {1200, 0x83},  {2400, 0xA3},  {4800, 0xC3},  {9600, 0xE3},
      {19200, 0x03}, {38400, 0x23}, {57600, 0x43}, {57601, 0x83}, {65535, 0x83},
  };
  for (const Case& c : cases) {
    sim::Attach(m);
    // The machine is reused for all rows, so the log must be emptied for the size check below to
    // hold.
    m.fossil.clear();
    Session.connectRate = c.rate;
    ASSERT_TRUE(FossilInit());
    ASSERT_EQ(m.fossil.size(), 2u);
    EXPECT_EQ(m.fossil[1].al, c.byte) << "rate " << c.rate;
    EXPECT_EQ(Session.portStatus, c.byte) << "rate " << c.rate;
  }
}

TEST_F(FossilTest, UnnamedRateSetsTheLineWithTheByteAlreadyHeld) {
  for (uint16_t rate : {0, 14400, 28800, 56000}) {
    // Two held values show that the byte sent comes from portStatus and is not a fixed default.
    for (uint8_t held : {0x00, 0x61}) {
      sim::Attach(m);
      m.fossil.clear();
      Session.connectRate = rate;
      Session.portStatus = held;
      ASSERT_TRUE(FossilInit());
      ASSERT_EQ(m.FossilFunctions(), "04 00");
      EXPECT_EQ(m.fossil[1].al, held) << "rate " << rate;
      EXPECT_EQ(Session.portStatus, held) << "rate " << rate;
    }
  }
}

TEST_F(FossilTest, SendStringIsOneTransmitPerCharacterInOrder) {
  // The explicit length keeps the NUL inside the string; all eight bytes must go out unchanged.
  const std::string bytes("A\0\xFF\x1B[0m\xDB", 8);
  FossilSendString(Text(bytes));
  EXPECT_EQ(m.FossilFunctions(), "01 01 01 01 01 01 01 01");
  EXPECT_EQ(m.sent, bytes);
  for (const sim::FossilCall& c : m.fossil) EXPECT_EQ(c.port, 2);
  m.fossil.clear();
  FossilSendString(Text());
  EXPECT_TRUE(m.fossil.empty());
}

TEST_F(FossilTest, ReadCharWithNothingWaitingOnlyAsksForStatus) {
  // Preset to 99 so that the 0 below must have been written by the call.
  uint8_t ch = 99;
  FossilReadChar(ch);
  EXPECT_EQ(ch, 0);
  EXPECT_EQ(m.FossilFunctions(), "03");
  EXPECT_EQ(Session.portStatus, 0x60);  // the simulated line status with nothing waiting
}

TEST_F(FossilTest, ReadCharTakesWaitingCharactersIncludingZero) {
  m.callerInput = std::string("x\0", 2);
  uint8_t ch = 0;
  FossilReadChar(ch);
  EXPECT_EQ(ch, 'x');
  // The read's reply overwrites the status from the call before it, so portStatus ends as the
  // character.
  EXPECT_EQ(Session.portStatus, 'x');
  ch = 99;
  FossilReadChar(ch);
  EXPECT_EQ(ch, 0);
  EXPECT_EQ(Session.portStatus, 0);
  // A received zero looks like "nothing waiting" in ch; the 02 after the second 03 shows it was
  // really read.
  EXPECT_EQ(m.FossilFunctions(), "03 02 03 02");
  EXPECT_TRUE(m.callerInput.empty());
}

// portStatus keeps the half of the status reply that was tested. Carrier is bit 0x80 (0x88 against
// 0x08), data ready bit 0x01 (0x61 against 0x60).
TEST_F(FossilTest, CarrierAndDataReadyReadTheirStatusBits) {
  EXPECT_TRUE(FossilCarrier());
  EXPECT_EQ(Session.portStatus, 0x88);
  EXPECT_FALSE(FossilDataReady());
  EXPECT_EQ(Session.portStatus, 0x60);
  m.carrier = false;
  m.callerInput = "k";
  EXPECT_FALSE(FossilCarrier());
  EXPECT_EQ(Session.portStatus, 0x08);
  EXPECT_TRUE(FossilDataReady());
  EXPECT_EQ(Session.portStatus, 0x61);
  EXPECT_EQ(m.FossilFunctions(), "03 03 03 03");
  EXPECT_EQ(m.callerInput, "k");  // status calls take nothing
}

TEST_F(FossilTest, FlushAndDeinitAreOneCallEachAndKeepPortStatus) {
  Session.portStatus = 0xA3;
  FossilFlush();
  FossilDeinit();
  EXPECT_EQ(m.FossilFunctions(), "08 05");
  EXPECT_EQ(m.fossil[0].port, 2);
  EXPECT_EQ(m.fossil[1].port, 2);
  EXPECT_EQ(Session.portStatus, 0xA3);
}

}  // namespace
