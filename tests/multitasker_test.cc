/*
 * Checks multitasker detection, the DOS version reading and the time-slice release against a
 * simulated machine, by their results and by the interrupts they issue. Each table row gets a
 * fresh machine, set up and attached before the call under test, so the recorded interrupts belong
 * to that row alone. The two Session flags join the tables: detection writes them, and the release
 * chooses its path from them.
 */
#include <gtest/gtest.h>

#include <string>

#include "door/multitasker.h"
#include "door/session.h"
#include "tests/sim/sim.h"

namespace {

// The interrupt calls as "21:2B01 2F:1600 ..." (number:AX on entry).
std::string Calls(const sim::Machine& m) {
  std::string s;
  char buf[16];
  for (const sim::IntCall& c : m.ints) {
    // The space goes before every entry but the first, so no calls at all gives "", which the
    // "none" release row expects.
    std::snprintf(buf, sizeof buf, "%s%02X:%04X", s.empty() ? "" : " ", c.number, c.ax);
    s += buf;
  }
  return s;
}

struct DetectCase {
  const char* name;
  bool desqview, windows;
  uint8_t dosMajor;
  bool expectDesqview, expectWinOs2;
  // Pins order and early exit too: a DESQview hit stops after 21:2B01, a Windows hit before
  // 21:3000.
  const char* calls;
};

TEST(DetectMultitaskerTest, FlagsAndTheChecksIssued) {
  const DetectCase cases[] = {
      {"plain DOS", false, false, 5, false, false, "21:2B01 2F:1600 21:3000"},
      {"DESQview wins over Windows", true, true, 20, true, false, "21:2B01"},
      {"Windows", false, true, 5, false, true, "21:2B01 2F:1600"},
      {"OS/2 by DOS 20", false, false, 20, false, true, "21:2B01 2F:1600 21:3000"},
      {"DOS 10 counts as OS/2", false, false, 10, false, true, "21:2B01 2F:1600 21:3000"},
      {"DOS 9 does not", false, false, 9, false, false, "21:2B01 2F:1600 21:3000"},
  };
  for (const DetectCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Machine m;
    m.desqview = c.desqview;
    m.windows = c.windows;
    m.dosMajor = c.dosMajor;
    sim::Attach(m);
    Session.desqviewPresent = Session.winOs2Present = true;  // must be decided afresh
    DetectMultitasker();
    EXPECT_EQ(Session.desqviewPresent, c.expectDesqview);
    EXPECT_EQ(Session.winOs2Present, c.expectWinOs2);
    EXPECT_EQ(Calls(m), c.calls);
  }
}

TEST(DosVersionTest, MajorDividedByTenAndMinor) {
  sim::Machine m;
  m.dosMajor = 20;
  m.dosMinor = 30;
  sim::Attach(m);
  // 20 / 10 = 2 goes in the high byte and minor 30 in the low one, giving 542.
  EXPECT_EQ(DosVersion(), 2 * 256 + 30);
  m.dosMajor = 6;
  m.dosMinor = 22;
  // 6 / 10 is 0, so only the minor number is left.
  EXPECT_EQ(DosVersion(), 22);
}

struct ReleaseCase {
  const char* name;
  bool desqview, winOs2;
  const char* calls;
  int hostReleases;
};

TEST(ReleaseTimeSliceTest, GoesToTheMultitaskerFoundOrElseTheHost) {
  const ReleaseCase cases[] = {
      {"DESQview", true, false, "15:1000", 0},
      {"DESQview even with Windows set", true, true, "15:1000", 0},
      {"Windows or OS/2", false, true, "2F:1680", 0},
      {"none", false, false, "", 1},
  };
  for (const ReleaseCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Machine m;
    m.releaseQuantumMs = 30;
    sim::Attach(m);
    Session.desqviewPresent = c.desqview;
    Session.winOs2Present = c.winOs2;
    ReleaseTimeSlice();
    EXPECT_EQ(Calls(m), c.calls);
    EXPECT_EQ(m.hostReleases, c.hostReleases);
    // One 30 ms quantum must pass in each row, whether by interrupt or through the host.
    EXPECT_EQ(m.nowMs, 30u);
  }
}

}  // namespace
