// ReadDoor32Sys on a DOOR32.SYS from the input (written as door32.sys), checked field by
// field against the reference reading of its lines. Byte 0, bit 0: /N7 was given.
#include "door/dropfile.h"
#include "fuzz/door.h"

namespace {

// RunDoor takes its body as a template argument, a function without parameters, so the input's
// switch reaches Read through this global. It must be set before the run starts.
bool nodeSwitch = false;

void Read() {
  Session.nodeNumber = 1;
  Session.nodeSwitchGiven = nodeSwitch;
  if (nodeSwitch) Session.nodeNumber = 7;
  ReadDoor32Sys();
}

// One leading blank and every trailing one go; what is then not a number reads as 0.
int32_t Number(std::string t) {
  if (!t.empty() && t[0] == ' ') t.erase(0, 1);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return fuzz::RefParseInt(t).value;
}

// A handle is a descriptor only as a whole decimal number from 0 to 2147483647, blanks
// and tabs around it allowed; anything else is -1.
int32_t Handle(std::string t) {
  const size_t first = t.find_first_not_of(" \t");
  if (first == std::string::npos) return -1;
  t = t.substr(first, t.find_last_not_of(" \t") - first + 1);
  // 2147483647 has ten digits, so longer text is refused before std::stoll could overflow and
  // throw. Zeros in front count too: "00000000005" gives -1. A sign is not a digit, so "-5" and
  // "+5" also give -1.
  if (t.size() > 10 || t.find_first_not_of("0123456789") != std::string::npos) return -1;
  const long long v = std::stoll(t);
  // Ten digits can still pass the limit: 4294967295 fits a long long and gives -1 here instead of
  // wrapping.
  return v <= 2147483647 ? static_cast<int32_t>(v) : -1;
}

// An empty line counts as blank too.
bool Blank(const std::string& t) { return t.find_first_not_of(" \t") == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::EnterScratchDir();
  if (size < 1) return 0;
  nodeSwitch = (data[0] & 1) != 0;
  std::string_view file(reinterpret_cast<const char*>(data + 1), size - 1);
  fuzz::WriteFileOrDie("door32.sys", file);

  sim::Machine m;
  fuzz::DoorRun run = fuzz::RunDoor<Read>(m);
  FUZZ_CHECK(run.returned, "reading DOOR32.SYS ended the program (exit code %d)",
             run.result.exitCode);
  FUZZ_CHECK(run.leftOpen == 0, "DOOR32.SYS stayed open");

  fuzz::RefReader rd{file};
  // Twelve slots for eleven lines, so that an index is the line's number in the file; slot 0 stays
  // empty.
  std::string line[12];
  for (int i = 1; i <= 11; ++i) line[i] = rd.ReadLine();

  const int32_t type = Number(line[1]);
  // Out of range becomes 255 instead of being cut to a byte: 256 would wrap to 0 and pass for a
  // local session.
  const uint8_t commType = type >= 0 && type <= 255 ? static_cast<uint8_t>(type) : 255;
  FUZZ_CHECK(m.dropLinkType == commType && m.dropLinkHandle == Handle(line[2]),
             "link %d/%d from %s / %s", m.dropLinkType, m.dropLinkHandle,
             fuzz::Show(line[1]).c_str(), fuzz::Show(line[2]).c_str());
  FUZZ_CHECK(Session.localMode == (commType == 0) && Session.comPort == (commType == 0 ? 0 : 1),
             "local %d port %d for comm type %u", Session.localMode, Session.comPort, commType);
  // Only the low 16 bits count: 115200 is expected as 49664.
  FUZZ_CHECK(Session.connectRate == static_cast<uint16_t>(Number(line[3])), "rate %u from %s",
             Session.connectRate, fuzz::Show(line[3]).c_str());
  FUZZ_CHECK(Session.boardSoftware.View() == line[4], "board software %s",
             fuzz::Show(Session.boardSoftware.View()).c_str());
  const std::string& name = Blank(line[6]) ? line[7] : line[6];
  fuzz::CheckNameSplit(name);
  FUZZ_CHECK(Session.securityLevel == static_cast<uint16_t>(Number(line[8])), "level %u from %s",
             Session.securityLevel, fuzz::Show(line[8]).c_str());
  // Taken as signed 16 bits, so 40000 is expected as -25536.
  FUZZ_CHECK(Session.minutesAllowed == static_cast<int16_t>(Number(line[9])), "minutes %d from %s",
             Session.minutesAllowed, fuzz::Show(line[9]).c_str());
  const int32_t emulation = Number(line[10]);
  const uint8_t mode = emulation == 3                                         ? 5
                       : (emulation == 1 || emulation == 2 || emulation == 4) ? 3
                                                                              : 1;
  FUZZ_CHECK(Session.graphicsMode == mode, "emulation %s gave %u, expected %u",
             fuzz::Show(line[10]).c_str(), Session.graphicsMode, mode);
  const uint8_t node = nodeSwitch ? 7 : static_cast<uint8_t>(Number(line[11]) & 0xFF);
  FUZZ_CHECK(Session.nodeNumber == node, "node %u from %s, expected %u", Session.nodeNumber,
             fuzz::Show(line[11]).c_str(), node);
  FUZZ_CHECK(m.sent.empty() && m.fossil.empty(), "reading the drop file used the link");
  return 0;
}
