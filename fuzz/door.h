// Running door-level code on the simulated PC, one fresh machine per input.
#pragma once

#include <set>
#include <string>

#include "door/session.h"
#include "fuzz/support.h"
#include "tests/sim/sim.h"

namespace fuzz {

// Runs `program` as a whole program run on a fresh machine. `returned` tells whether it
// came back on its own (a reader that found nothing to end the program for) rather than
// ending the program. `leftOpen` counts the descriptors it left open: a file the program
// ended on stays with its process-wide record, and the next open of that record closes
// it, so they are left alone (a descriptor that leaked for good would soon run the
// process out of them, and the next run's open would fail).
struct DoorRun {
  sim::Result result;
  bool returned = false;
  int leftOpen = 0;
};

inline bool& ReturnedFlag() {
  static bool flag = false;
  return flag;
}

template <void (*Body)()>
void Returning() {
  Body();
  ReturnedFlag() = true;
}

template <void (*Body)()>
DoorRun RunDoor(sim::Machine& m) {
  std::set<int> before = OpenDescriptors();
  ReturnedFlag() = false;
  DoorRun r;
  r.result = sim::Run(m, Returning<Body>);
  r.returned = ReturnedFlag();
  r.leftOpen = CountDescriptorsSince(before);
  return r;
}

// The session's names against the reference split of the full name `name`: upper-cased,
// the first name up to the first blank, the rest without its blanks the last name.
inline void CheckNameSplit(const std::string& name) {
  FUZZ_CHECK(Session.userFullName.View() == name, "full name %s, expected %s",
             Show(Session.userFullName.View()).c_str(), Show(name).c_str());
  std::string first, last;
  bool after = false;
  for (char c : RefUpper(name)) {
    if (c == ' ')
      after = true;
    else
      (after ? last : first) += c;
  }
  FUZZ_CHECK(Session.userFirstName.View() == first && Session.userLastName.View() == last,
             "names %s / %s, expected %s / %s", Show(Session.userFirstName.View()).c_str(),
             Show(Session.userLastName.View()).c_str(), Show(first).c_str(), Show(last).c_str());
}

}  // namespace fuzz
