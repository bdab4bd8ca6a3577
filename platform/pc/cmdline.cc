/*
 * Keeps a single list of parameters that either setter replaces whole: the argv form joins its
 * arguments with spaces and passes the result to the tail splitter, so an argument "a b" counts as
 * two parameters.
 */
#include "platform/pc/cmdline.h"

namespace {
std::vector<Text> gParams;
}

void SetCommandTail(std::string_view tail) {
  gParams.clear();
  size_t i = 0;
  while (i < tail.size()) {
    while (i < tail.size() && static_cast<unsigned char>(tail[i]) <= 32) ++i;
    size_t j = i;
    while (j < tail.size() && static_cast<unsigned char>(tail[j]) > 32) ++j;
    if (j > i) gParams.emplace_back(tail.substr(i, j - i));
    i = j;
  }
}

void SetCommandLine(int argc, const char* const* argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  SetCommandTail(tail);
}

int ParamCount() { return static_cast<int>(gParams.size()); }

Text ParamStr(int index) {
  if (index < 1 || index > ParamCount()) return Text();
  return gParams[static_cast<size_t>(index - 1)];
}
