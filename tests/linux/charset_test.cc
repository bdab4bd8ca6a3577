// The sysop's terminal's character set from the locale variables, in their order of
// precedence, for installed locales and for names of locales this machine lacks.
#include "platform/terminal/charset_linux.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(Charset, LocaleVariablesDecide) {
  const struct {
    const char* lcAll;
    const char* lcCtype;
    const char* lang;
    bool utf8;
  } cases[] = {
      {nullptr, nullptr, nullptr, false},              // nothing set: the C locale
      {nullptr, nullptr, "C", false},
      {nullptr, nullptr, "POSIX", false},
      {nullptr, nullptr, "C.UTF-8", true},
      {nullptr, nullptr, "C.utf8", true},
      {"C", nullptr, "C.UTF-8", false},                // LC_ALL before everything
      {"", nullptr, "C.UTF-8", true},                  // an empty one counts as unset
      {nullptr, "C.UTF-8", "C", true},                 // LC_CTYPE before LANG
      {nullptr, "C", "C.UTF-8", false},
      {nullptr, nullptr, "zz_ZZ.UTF-8", true},         // not installed: judged by its name
      {nullptr, nullptr, "zz_ZZ.ISO-8859-1", false},
      {nullptr, nullptr, "zz_ZZ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("LC_ALL=") + (c.lcAll ? c.lcAll : "(unset)") + " LC_CTYPE=" +
                 (c.lcCtype ? c.lcCtype : "(unset)") + " LANG=" + (c.lang ? c.lang : "(unset)"));
    for (auto [name, value] : {std::pair{"LC_ALL", c.lcAll}, std::pair{"LC_CTYPE", c.lcCtype},
                               std::pair{"LANG", c.lang}}) {
      if (value)
        setenv(name, value, 1);
      else
        unsetenv(name);
    }
    EXPECT_EQ(TerminalCharsetIsUtf8(), c.utf8);
  }
}

}  // namespace
