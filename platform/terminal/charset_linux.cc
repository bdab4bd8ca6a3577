#include "platform/terminal/charset_linux.h"

#include <langinfo.h>
#include <locale.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

const char* LocaleName() {
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) return v;
  }
  return "C";
}

bool NameSaysUtf8(std::string_view name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

}  // namespace

bool TerminalCharsetIsUtf8() {
  // The name first: a statically linked program's C library cannot load most locales
  // and reports them as ASCII.
  if (NameSaysUtf8(LocaleName())) return true;
  if (locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr))) {
    const bool utf8 = std::string_view(nl_langinfo_l(CODESET, loc)) == "UTF-8";
    freelocale(loc);
    return utf8;
  }
  return false;
}
