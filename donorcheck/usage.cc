/*
 * Answers a request for help or for the version on standard output and reports whether it did, so
 * that main can end before the door is started. The first argument alone decides; when it is
 * neither request, nothing is written and the command line is left for the door to read.
 */
#include "donorcheck/usage.h"

#include <cstdio>
#include <cstring>

namespace {

// Adjacent literals join into one string, so each line carries its own newline. It is written with
// fputs, not as a format, so a percent sign added here would need no doubling.
constexpr char kHelp[] =
    "Usage: donorcheck [/Ddirectory] [/Nnode] [/L] [/Brate] [/Pports]\n"
    "       donorcheck -h | --help | --version\n"
    "\n"
    "BBS door: thanks callers above the level in LEVEL.CFG for donating, shows the\n"
    "others UNREG.ANS and a donation appeal, then returns the caller to the board.\n"
    "Run it in the directory that holds its files.\n"
    "\n"
    "Switches (upper or lower case; unknown words are ignored):\n"
    "  /Ddirectory  directory of the drop file\n"
    "  /Nnode       node number (status line, DORINFOnode.DEF)\n"
    "  /L           local log-in on this terminal, no drop file\n"
    "  /Brate       accepted and ignored; the rate comes from the drop file\n"
    "  /Pports      the port setting below, as written (no blanks); it wins over\n"
    "               DONORCHECK_PORTS and donorcheck.ini: /P*=tcp:127.0.0.1:2323\n"
    "\n"
    "Files read (the door writes only its log):\n"
    "  KELVANE.CFG  board name, sysop name, drop-file type, locked rate (donorsetup)\n"
    "  LEVEL.CFG    highest security level that does not count as donating\n"
    "  DOOR.SYS, DOOR32.SYS or DORINFOn.DEF  the caller, in the /D directory\n"
    "  UNREG.ANS    the screen non-donors see\n"
    "  donors.txt   optional: donors' names, one a line, donors whatever the level\n"
    "  donorcheck.ini  optional: the settings below as name = value lines (ports,\n"
    "               log, idle_minutes, console_dir, console), [node N] sections;\n"
    "               the environment wins\n"
    "\n"
    "Port setting: DONORCHECK_PORTS='COMn=ENDPOINT[,MARK...];*=ENDPOINT'\n"
    "  endpoints: stdio (the default), fd:N, tcp:HOST:PORT, serial:DEVICE, none\n"
    "  marks:     telnet, raw, nocarrier, locked, utf8, cp437, utf8=auto,\n"
    "             stall=SECONDS\n"
    "  COMn=,MARK... (no endpoint) adds marks to the port's link; without utf8,\n"
    "  cp437 or utf8=auto the caller's terminal is asked which it shows\n"
    "  COM0=ENDPOINT makes a drop file's local run a remote run on ENDPOINT\n"
    "\n"
    "Settings: DONORCHECK_LOG=FILE|-|off (the log: donorcheck.log in the door's\n"
    "  directory unless set; - standard error, which boards may show the caller),\n"
    "  DONORCHECK_IDLE_MINUTES=N (put out a caller who presses no key for N\n"
    "  minutes: 5 in a remote run unless set, 0 never)\n"
    "  DONORCHECK_CONSOLE_DIR=DIR, DONORCHECK_CONSOLE=off (the console a sysop\n"
    "  attaches to with donorwatch N)\n"
    "\n"
    "Exit status:\n"
    "  0    normal end, hang-up, time-out, a missing file (\"HEY! ...\")\n"
    "  1    a bad drop-file type or locked rate in KELVANE.CFG; nobody at either\n"
    "       end (a local run without a keyboard, a link no caller can be on)\n"
    "  255  Ctrl-C at the local keyboard\n"
    "  n    a file error (\"Runtime error nnn ...\"): 2 missing LEVEL.CFG,\n"
    "       106 a level that is not a number\n"
    "\n"
    "See donorcheck(1), donorsetup(1), donorwatch(1), and ports.md and\n"
    "settings.md in the documentation directory.\n";

}  // namespace

// True means the request was answered and the run is over; main then returns 0.
bool DonorCheckUsage(int argc, const char* const* argv) {
  // With no argument argv[1] is a null pointer, which strcmp must not be given.
  if (argc < 2) return false;
  // The match is exact and case-sensitive, unlike the door's own switches: "--HELP" falls through,
  // and so does "/L --help", whose first argument is "/L".
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(kHelp, stdout);
  } else if (std::strcmp(argv[1], "--version") == 0) {
    // DOOR_VERSION has to be a macro that expands to a string literal, since it is joined to its
    // neighbours at compile time.
    std::fputs("donorcheck " DOOR_VERSION "\n", stdout);
  } else {
    // Any other first word, such as "/N2", is the door's business and no error here.
    return false;
  }
  // Pushes the text out before returning, so nothing stays buffered whatever the calling code does
  // next.
  std::fflush(stdout);
  return true;
}
