// ParseInt against the reference conversion: value and error position agree on every
// input, the error position lies inside the text or one past its end, and the Text
// overload agrees with the string one.
#include "fuzz/support.h"
#include "platform/pc/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ParsedInt got = ParseInt(in);
  fuzz::RefParsed want = fuzz::RefParseInt(in);
  FUZZ_CHECK(got.value == want.value && got.errorPos == want.errorPos,
             "ParseInt(%s) = %d at %u, expected %d at %u", fuzz::Show(in).c_str(), got.value,
             got.errorPos, want.value, want.errorPos);
  FUZZ_CHECK(got.Ok() || got.value == 0, "failed conversion kept value %d", got.value);
  if (size <= 0xFFFF) FUZZ_CHECK(got.errorPos <= size + 1, "error position %u past the end", got.errorPos);

  if (size <= static_cast<size_t>(Text::kMax)) {
    ParsedInt viaText = ParseInt(Text(in));
    FUZZ_CHECK(viaText.value == got.value && viaText.errorPos == got.errorPos,
               "Text overload differs on %s", fuzz::Show(in).c_str());
  }
  return 0;
}
