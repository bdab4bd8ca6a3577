// The command line as DOS gives it: the command tail split into parameters at every
// character of code 32 or below; no quoting.
#pragma once

#include <string>
#include <vector>

#include "platform/pc/text.h"

void SetCommandLine(int argc, const char* const* argv);
void SetCommandTail(std::string_view tail);
int ParamCount();
Text ParamStr(int index);  // 1-based; empty past the last parameter
