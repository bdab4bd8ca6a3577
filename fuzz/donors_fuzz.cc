// The list of donors as OnDonorList reads it from donors.txt: byte 0 gives the length of
// the caller's name, the name follows, the list is the rest. Checks what must hold for
// any list: a match needs the name's key (blanks around it gone, letters in capitals) in
// the list; the name on a line of its own always matches; a list of one line matches
// exactly when its key is the name's; no descriptor is left open.
#include <set>

#include "donorcheck/program.h"
#include "fuzz/support.h"

namespace {

std::string Key(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return fuzz::RefUpper(v);
}

bool On(const std::string& list, const Text& name) {
  fuzz::WriteFileOrDie("donors.txt", list);
  return OnDonorList(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::EnterScratchDir();
  if (size < 1) return 0;
  const size_t n = data[0];
  if (size < 1 + n) return 0;
  const std::string_view nameBytes(reinterpret_cast<const char*>(data + 1), n);
  const std::string list(reinterpret_cast<const char*>(data + 1 + n), size - 1 - n);
  const Text name(nameBytes);
  const std::string key = Key(nameBytes);
  const bool lineEnds = nameBytes.find_first_of("\r\n") != std::string_view::npos;

  const std::set<int> before = fuzz::OpenDescriptors();
  const bool found = On(list, name);
  FUZZ_CHECK(fuzz::CountDescriptorsSince(before) == 0, "a descriptor left open");
  FUZZ_CHECK(!found || (!key.empty() && fuzz::RefUpper(list).find(key) != std::string::npos),
             "%s matched in %s, which does not hold it", fuzz::Show(key).c_str(),
             fuzz::Show(list).c_str());
  if (!key.empty() && !lineEnds)
    FUZZ_CHECK(On(list + "\r\n" + std::string(nameBytes) + "\n", name),
               "%s not matched on a line of its own after %s", fuzz::Show(key).c_str(),
               fuzz::Show(list).c_str());
  if (list.find_first_of("\r\n") == std::string::npos && list.compare(0, 3, "\xEF\xBB\xBF") != 0)
    FUZZ_CHECK(found == (!key.empty() && Key(list) == key), "one line %s and name %s: %d",
               fuzz::Show(list).c_str(), fuzz::Show(key).c_str(), found);
  return 0;
}
