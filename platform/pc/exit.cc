/*
 * Both ways to end the program record the first exit code, run the handler chain and then hand
 * over to HostTerminate; RunError writes its report in between. The static flags carry this state
 * across nested calls: a handler that ends the program again enters the same functions, finishes
 * the chain and terminates from there.
 */
#include "platform/pc/exit.h"

#include <cstdio>

#include "platform/pc/host.h"

namespace {

ExitHandler gSlot = nullptr;
bool gEnding = false;
int gExitCode = 0;
bool gRunError = false;
ReportWriter gReportWriter = nullptr;

void RunChain() {
  while (gSlot) {
    ExitHandler h = gSlot;
    // Emptied before the call, so that a handler that ends the program itself is not run again by
    // the nested chain.
    gSlot = nullptr;
    h();
  }
}

char Hex(unsigned v) { return "0123456789ABCDEF"[v & 15]; }

}  // namespace

ExitHandler GetExitHandler() { return gSlot; }
void SetExitHandler(ExitHandler handler) { gSlot = handler; }
bool ProgramEnding() { return gEnding; }
int ProgramExitCode() { return gExitCode; }
bool ProgramEndIsRunError() { return gEnding && gRunError; }
void SetRuntimeErrorOutput(ReportWriter writer) { gReportWriter = writer; }

void ProgramHalt(int code) {
  if (!gEnding) {
    gEnding = true;
    gExitCode = code;
  }
  RunChain();
  int finalCode = gExitCode;
  gEnding = gRunError = false;
  HostTerminate(finalCode);
}

Text RuntimeErrorText(int code, uint16_t segment, uint16_t offset) {
  char buf[40];
  // Keeps the number to three digits: 1005 prints as 005.
  unsigned c = static_cast<unsigned>(code) % 1000;
  std::snprintf(buf, sizeof buf, "Runtime error %03u at ", c);
  Text t(buf);
  // From the top four bits down: 0x1A2B appends 1, A, 2, B.
  for (int shift = 12; shift >= 0; shift -= 4) t.Append(static_cast<uint8_t>(Hex(segment >> shift)));
  t.Append(':');
  for (int shift = 12; shift >= 0; shift -= 4) t.Append(static_cast<uint8_t>(Hex(offset >> shift)));
  t.Append('.');
  return t;
}

void RunError(int code, std::source_location where) {
  // The location names the place in our own source: a hash of the file as the segment,
  // the line as the offset.
  uint16_t segment = 0;
  for (const char* p = where.file_name(); *p; ++p)
    segment = static_cast<uint16_t>(segment * 31 + static_cast<unsigned char>(*p));
  uint16_t offset = static_cast<uint16_t>(where.line());
  // During an ending the first code and kind stay, but this error's report is still written.
  if (!gEnding) {
    gEnding = true;
    gExitCode = code;
    gRunError = true;
  }
  RunChain();
  Text line = RuntimeErrorText(code, segment, offset);
  if (gReportWriter) {
    gReportWriter(line);
  } else {
    std::fwrite(line.s, 1, line.len, stdout);
    std::fwrite("\r\n", 1, 2, stdout);
    std::fflush(stdout);
  }
  int finalCode = gExitCode;
  gEnding = gRunError = false;
  HostTerminate(finalCode);
}

void ResetProgramEnd() {
  gEnding = false;
  gExitCode = 0;
  gRunError = false;
}
