// The level file, read by the whole door program on the simulated PC: a remote caller
// with the security level in bytes 0-1 (little-endian), LEVEL.CFG from the rest of the
// input. The run must end as the reference reading of the file says: no decision for an
// empty file (or Ctrl-Z first), exit code 106 for a first word that is not a number, and
// otherwise the donor's or the non-donor's screens by comparing the caller's level with
// the low 16 bits of the number as a signed value.
#include <regex>

#include "donorcheck/program.h"
#include "fuzz/door.h"

namespace {

std::string StripAnsi(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == 0x1B && i + 1 < s.size() && s[i + 1] == '[') {
      i += 2;
      while (i < s.size() && !((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  fuzz::EnterScratchDir();
  fuzz::WriteFileOrDie("KELVANE.CFG", "Fuzz Board\r\nAlex Example\r\nDOOR.SYS\r\n0\r\n");
  fuzz::WriteFileOrDie("UNREG.ANS", "\x1b[1;31mPLEASE DONATE\x1b[0m\r\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  if (size < 2) return 0;
  const uint16_t callerLevel = static_cast<uint16_t>(data[0] | data[1] << 8);
  std::string_view level(reinterpret_cast<const char*>(data + 2), size - 2);
  std::string doorSys =
      "COM1:\r\n\r\n\r\n\r\n38400\r\n\r\n\r\n\r\n\r\nJOHN Q PUBLIC\r\n\r\n\r\n\r\n\r\n" +
      std::to_string(callerLevel) + "\r\n\r\n\r\n\r\n60\r\nGR\r\n";
  fuzz::WriteFileOrDie("DOOR.SYS", doorSys);
  fuzz::WriteFileOrDie("LEVEL.CFG", level);

  sim::Machine m;
  m.CallerSends(0, "xy");
  fuzz::DoorRun run = fuzz::RunDoor<DonorCheckMain>(m);
  FUZZ_CHECK(!run.result.stalled, "the door stalled");
  const std::string text = StripAnsi(m.sent);
  const bool donor = text.find("Registered User") != std::string::npos;
  const bool nonDonor = text.find("unregistered member") != std::string::npos;

  fuzz::RefReader rd{level};
  int wantCode = 0;
  enum { kNeither, kDonor, kNonDonor } want = kNeither;
  if (!rd.Eof()) {
    int32_t value = 0;
    if (rd.ReadInt(value) != 0) {
      wantCode = 106;
    } else {
      const int16_t threshold = static_cast<int16_t>(static_cast<uint16_t>(value));
      want = callerLevel > threshold ? kDonor : kNonDonor;
    }
  }
  FUZZ_CHECK(run.result.exitCode == wantCode, "exit code %d, expected %d for %s",
             run.result.exitCode, wantCode, fuzz::Show(level).c_str());
  // The file stays open only where the program ends on it (no level, or a bad number).
  FUZZ_CHECK(run.leftOpen <= (want == kNeither ? 1 : 0), "%d files left open", run.leftOpen);
  FUZZ_CHECK(donor == (want == kDonor) && nonDonor == (want == kNonDonor),
             "donor screen %d, non-donor screen %d, expected %s for level %u and %s", donor,
             nonDonor,
             want == kDonor      ? "donor"
             : want == kNonDonor ? "non-donor"
                                 : "neither",
             callerLevel, fuzz::Show(level).c_str());
  return 0;
}
