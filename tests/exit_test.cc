/*
 * Checks program termination inside a simulated machine: exit handlers append a mark to gOrder,
 * and sim::Run hands back the exit code. gOrder is shared, so it is cleared before each run.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "platform/pc/console.h"
#include "platform/pc/exit.h"
#include "tests/sim/sim.h"

namespace {

std::string gOrder;

void Second() { gOrder += "2"; }
void First() {
  gOrder += "1";
  SetExitHandler(Second);  // the handler it puts in the slot runs next
}
void EndsAgain() {
  gOrder += "E";
  ProgramHalt(9);  // a handler ending the program again does not change the code
}

void HaltWith3() {
  SetExitHandler(First);
  ProgramHalt(3);
}

void HaltFromHandler() {
  // Expects a single "E" and code 4: the nested halt neither runs EndsAgain again nor replaces 4
  // with 9.
  SetExitHandler(EndsAgain);
  ProgramHalt(4);
}

void ReportToConsole(const Text& line) { ConsoleWriteLn(line); }

void RuntimeError2() {
  SetRuntimeErrorOutput(ReportToConsole);
  SetExitHandler(First);
  RunError(2);
}

TEST(ExitTest, ChainRunsInOrderAndTheCodeStays) {
  sim::Machine m;
  gOrder.clear();
  EXPECT_EQ(sim::Run(m, HaltWith3).exitCode, 3);
  EXPECT_EQ(gOrder, "12");
  gOrder.clear();
  EXPECT_EQ(sim::Run(m, HaltFromHandler).exitCode, 4);
  EXPECT_EQ(gOrder, "E");
}

TEST(ExitTest, RuntimeErrorReportsAfterTheChain) {
  sim::Machine m;
  gOrder.clear();
  sim::Result r = sim::Run(m, RuntimeError2);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(gOrder, "12");
  std::string row = sim::ScreenRow(1);
  // Drops the padding blanks, since regex_match must cover the whole row. The address varies, so
  // only its form is checked.
  row.erase(row.find_last_not_of(' ') + 1);
  EXPECT_TRUE(std::regex_match(row, std::regex("Runtime error 002 at [0-9A-F]{4}:[0-9A-F]{4}\\.")))
      << row;
}

TEST(ExitTest, ReportText) {
  // The number is decimal, padded to three digits; segment and offset are four hex digits each.
  EXPECT_EQ(RuntimeErrorText(106, 0x1A2B, 0x00FF).Str(), "Runtime error 106 at 1A2B:00FF.");
  EXPECT_EQ(RuntimeErrorText(2, 0, 0).Str(), "Runtime error 002 at 0000:0000.");
}

}  // namespace
