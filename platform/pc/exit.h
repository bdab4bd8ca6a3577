// Program end: the exit-handler slot and its chain, explicit ends with an exit code, and
// runtime errors ("Runtime error NNN at XXXX:XXXX.").
#pragma once

#include <source_location>

#include "platform/pc/text.h"

using ExitHandler = void (*)();

// The slot holds at most one handler. Ending the program takes the handler out of the
// slot and calls it, for as long as the slot holds one; a handler that puts another
// handler into the slot makes that one run next.
ExitHandler GetExitHandler();
void SetExitHandler(ExitHandler handler);

// Ends the program with `code`, after the exit-handler chain. Never returns.
[[noreturn]] void ProgramHalt(int code);

// Ends the program with a runtime error: the chain runs, then the report goes to the
// runtime-error output and the exit code is the error number.
[[noreturn]] void RunError(int code,
                           std::source_location where = std::source_location::current());

// Where a runtime error is reported: standard output by default; the door sends it to
// its console (the sysop's screen), never to the caller's link.
using ReportWriter = void (*)(const Text& line);
void SetRuntimeErrorOutput(ReportWriter writer);

// The report line without its line end, for `code` at the location (segment, offset).
Text RuntimeErrorText(int code, uint16_t segment, uint16_t offset);

// True while the exit-handler chain runs (a handler that ends the program again only
// lets the rest of the chain run; the first exit code stays).
bool ProgramEnding();

// While the program ends: the exit code it ends with, and whether a runtime error ends it.
int ProgramExitCode();
bool ProgramEndIsRunError();

// Forgets a program end in progress; only for the tests' fresh runs.
void ResetProgramEnd();
