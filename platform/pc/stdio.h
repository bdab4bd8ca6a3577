// Plain standard input and output, for the setup program: a console that is a text
// stream, possibly redirected.
#pragma once

#include <string_view>

#include "platform/pc/text.h"

// Writes everything (a console shows it before the answer is typed).
void StdWrite(std::string_view text);
// One line under the shared line-reading rule (CR, LF or CR LF end it); at the end of the
// input the line is empty. Nothing is read past a CR: the LF of a CR LF is dropped when
// the next line is read. Ctrl-C (SIGINT) while waiting ends the program with exit code 255.
void StdReadLine(Text& line);
// Writes to standard error (messages that must not mix with the answers' prompts).
void StdWriteError(std::string_view text);
