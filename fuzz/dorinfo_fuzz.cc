// ReadDorinfo on a DORINFOn.DEF from the input, for the node number in byte 0, checked
// field by field against the reference reading of its lines.
#include "door/dropfile.h"
#include "fuzz/door.h"

namespace {

// Hands the input's node number to Read, which can take no arguments as RunDoor's body.
uint8_t gNode = 1;
void Read() {
  Session.nodeNumber = gNode;
  ReadDorinfo();
}

// Keeps the low 16 bits; callers that compare signed fields cast the result once more.
uint16_t Low16(std::string_view t) { return static_cast<uint16_t>(fuzz::RefParseInt(t).value); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Takes off a single leading blank but all trailing ones, so "  5 " becomes " 5".
std::string Trim(std::string s) {
  if (!s.empty() && s[0] == ' ') s.erase(0, 1);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::EnterScratchDir();
  if (size < 1) return 0;
  gNode = data[0];
  std::string_view file(reinterpret_cast<const char*>(data + 1), size - 1);
  // The number must be the one Read puts into the session, since the reader picks its file by
  // node.
  const std::string name = "DORINFO" + std::to_string(gNode) + ".DEF";
  fuzz::WriteFileOrDie(name.c_str(), file);

  sim::Machine m;
  fuzz::DoorRun run = fuzz::RunDoor<Read>(m);
  // Removed only after the run has read it. Names differ by node, so files of earlier inputs would
  // otherwise pile up in the scratch directory. The reference below works from the bytes in
  // memory.
  std::remove(name.c_str());
  FUZZ_CHECK(run.returned, "reading %s ended the program (exit code %d)", name.c_str(),
             run.result.exitCode);
  FUZZ_CHECK(run.leftOpen == 0, "the drop file stayed open");

  fuzz::RefReader rd{file};
  std::string line[13];
  for (int i = 1; i <= 12; ++i) line[i] = rd.ReadLine();

  // Line 4: the digits from the fourth character on.
  int16_t port = 0;
  // "COM2:" has its digits from index 3 up to 4, giving "2" and port 2. A line shorter than four
  // characters keeps port 0.
  if (line[4].size() >= 4) {
    size_t n = 3;
    while (n < line[4].size() && IsDigit(line[4][n])) ++n;
    port = static_cast<int16_t>(Low16(line[4].substr(3, n - 3)));
  }
  // Line 5: what stands before BAUD, less the one character in front of it.
  const std::string upper = fuzz::RefUpper(line[5]);
  size_t baud = upper.find("BAUD");
  // "2400 BAUD" finds BAUD at 5 and keeps the first four characters, "2400". The dropped character
  // need not be a blank: "2400BAUD" leaves "240". Below 2 nothing would remain, and at 0 the
  // subtraction would wrap and take the whole line.
  std::string rateText = baud != std::string::npos && baud >= 2 ? upper.substr(0, baud - 1) : "";
  if (!rateText.empty() && rateText[0] == ' ') rateText.erase(0, 1);
  // Without BAUD: the rate alone, as a whole decimal number between blanks and tabs.
  if (baud == std::string::npos) {
    size_t from = upper.find_first_not_of(" \t");
    size_t to = upper.find_last_not_of(" \t");
    std::string bare = from == std::string::npos ? "" : upper.substr(from, to - from + 1);
    // Text that is not all digits leaves rateText empty.
    if (!bare.empty() && bare.find_first_not_of("0123456789") == std::string::npos) rateText = bare;
  }
  const uint16_t rate = Low16(rateText);
  // "LOCAL BAUD" leaves "LOCAL", while "LOCALBAUD" loses its L and leaves "LOCA". The rate is
  // tested after the cut to 16 bits, so 65536 counts as 0 and makes the session local.
  const bool local = port == 0 || rate == 0 || rateText == "LOCA" || rateText == "LOCAL";

  FUZZ_CHECK(Session.comPort == port, "port %d from %s, expected %d", Session.comPort,
             fuzz::Show(line[4]).c_str(), port);
  FUZZ_CHECK(Session.connectRate == rate, "rate %u from %s, expected %u", Session.connectRate,
             fuzz::Show(line[5]).c_str(), rate);
  FUZZ_CHECK(Session.localMode == local, "local mode %d, expected %d", Session.localMode, local);
  FUZZ_CHECK(Session.userFirstName.View() == fuzz::RefUpper(line[7]) &&
                 Session.userLastName.View() == fuzz::RefUpper(line[8]),
             "names %s / %s", fuzz::Show(Session.userFirstName.View()).c_str(),
             fuzz::Show(Session.userLastName.View()).c_str());
  // The full name keeps the case of the file, unlike the two names above, and gets no trailing
  // blank when the last name is empty.
  std::string full = line[8].empty() ? line[7] : line[7] + " " + line[8];
  // Cuts the joined name to 255 characters; the min keeps resize from padding a shorter one.
  full.resize(std::min<size_t>(full.size(), 255));
  FUZZ_CHECK(Session.userFullName.View() == full, "full name %s, expected %s",
             fuzz::Show(Session.userFullName.View()).c_str(), fuzz::Show(full).c_str());
  uint8_t mode = static_cast<uint8_t>(fuzz::RefParseInt(Trim(line[10])).value);
  // Maps 0, 1 and 2 to 1, 3 and 5 and leaves other values as they are. The cut to eight bits comes
  // first, so 256 reads as 0 and gives mode 1.
  mode = mode == 0 ? 1 : mode == 1 ? 3 : mode == 2 ? 5 : mode;
  FUZZ_CHECK(Session.graphicsMode == mode, "terminal %u from %s, expected %u", Session.graphicsMode,
             fuzz::Show(line[10]).c_str(), mode);
  FUZZ_CHECK(Session.securityLevel == Low16(Trim(line[11])), "level %u from %s",
             Session.securityLevel, fuzz::Show(line[11]).c_str());
  FUZZ_CHECK(Session.minutesAllowed == static_cast<int16_t>(Low16(Trim(line[12]))),
             "minutes %d from %s", Session.minutesAllowed, fuzz::Show(line[12]).c_str());
  FUZZ_CHECK(m.sent.empty() && m.fossil.empty(), "reading the drop file used the link");
  return 0;
}
