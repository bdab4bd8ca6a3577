// Screen files (.asc, .ans, .rip) shown to the caller and locally, with a More prompt.
#pragma once

#include "platform/pc/text.h"

void DisplayFile(const Text& name, bool paging);
bool FileExists(const Text& name);
