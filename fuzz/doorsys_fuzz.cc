// ReadDoorSys on a DOOR.SYS from the input (written as door.sys, the way boards on Linux
// name it), checked field by field against the reference reading of its lines.
#include "door/dropfile.h"
#include "fuzz/door.h"

namespace {

void Read() { ReadDoorSys(); }

uint16_t Low16(std::string_view t) { return static_cast<uint16_t>(fuzz::RefParseInt(t).value); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Line 1: "COMn:" with the colon dropped; a port of two or more digits is read whole.
int16_t Port(std::string rest) {
  rest.erase(0, 3);
  if (rest.size() >= 2 && IsDigit(rest[0]) && IsDigit(rest[1])) {
    size_t n = 0;
    while (n < rest.size() && IsDigit(rest[n])) ++n;
    return static_cast<int16_t>(Low16(rest.substr(0, n)));
  }
  if (rest.size() >= 2) rest.erase(1, 1);
  return static_cast<int16_t>(Low16(rest));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::EnterScratchDir();
  std::string_view file(reinterpret_cast<const char*>(data), size);
  fuzz::WriteFileOrDie("door.sys", file);

  sim::Machine m;
  fuzz::DoorRun run = fuzz::RunDoor<Read>(m);
  FUZZ_CHECK(run.returned, "reading DOOR.SYS ended the program (exit code %d)",
             run.result.exitCode);
  FUZZ_CHECK(run.leftOpen == 0, "DOOR.SYS stayed open");

  fuzz::RefReader rd{file};
  std::string line[21];
  for (int i = 1; i <= 20; ++i) line[i] = rd.ReadLine();

  const int16_t port = Port(line[1]);
  FUZZ_CHECK(Session.comPort == port, "port %d from %s, expected %d", Session.comPort,
             fuzz::Show(line[1]).c_str(), port);
  FUZZ_CHECK(Session.localMode == (port == 0), "local mode %d with port %d", Session.localMode,
             port);
  FUZZ_CHECK(Session.connectRate == Low16(line[5]), "rate %u from %s", Session.connectRate,
             fuzz::Show(line[5]).c_str());
  fuzz::CheckNameSplit(line[10]);
  FUZZ_CHECK(Session.securityLevel == Low16(line[15]), "level %u from %s", Session.securityLevel,
             fuzz::Show(line[15]).c_str());
  FUZZ_CHECK(Session.minutesAllowed == static_cast<int16_t>(Low16(line[19])), "minutes %d from %s",
             Session.minutesAllowed, fuzz::Show(line[19]).c_str());
  const uint8_t mode = line[20] == "GR" ? 3 : line[20] == "RIP" ? 5 : 1;
  FUZZ_CHECK(Session.graphicsMode == mode, "terminal %u from %s, expected %u", Session.graphicsMode,
             fuzz::Show(line[20]).c_str(), mode);
  FUZZ_CHECK(m.sent.empty() && m.fossil.empty(), "reading the drop file used the link");
  return 0;
}
