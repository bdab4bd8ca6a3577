// The door on a clock of the test's choosing, through libfaketime put in front of the C
// library of the door's dynamic build (the shipped door is static and has no such hook).
#pragma once

#include <string>

#include "tests/e2e/harness.h"

namespace e2e {

// Where libfaketime is installed; "" when it is not.
std::string FakeTimeLibrary();

// Runs the door with every clock and every wait `times` as fast: a Delay(2000) passes in
// 2000/times ms, and the door's own clocks say 2 s went by. For tests whose point is not the
// appeal's real pauses. Returns false and leaves `o` alone where libfaketime is not
// installed: such a test then takes its real time.
bool FastClock(DoorOptions& o, int times);

}  // namespace e2e
