// The sysop's log on Linux. Boards forward a door's standard error to the caller (a
// translated standard-I/O pipe, the caller's pseudo-terminal, an inetd socket), so the
// log goes to a file by default: donorcheck.log in the door's directory, shared by the
// doors of all nodes. The `log` setting names another file, "-" for standard error, or
// "off". Each line goes in one write to the end of the file, opened by its name for that
// line (a rotated log is followed), with the date and time and the node, and on a line of
// its own after a torn one; the file is used only when it is the door's own
// (platform/pc/ownfile.h).
#pragma once

#include <time.h>

#include <string>
#include <string_view>

// The date and time that a line written at `when` starts with: the local time of the zone
// TZ names, as localtime_r gives it.
std::string LinuxLogStamp(time_t when);
// A session line, formatted by the door (it names the node itself); PC characters.
void LinuxSessionLogLine(std::string_view cp437);
// Any other line for the sysop (ASCII or UTF-8): named by the node once it is known.
void LinuxSysopLogLine(std::string_view line);
// A problem the sysop must see: on the local console (where the door's messages show)
// and in the log.
void LinuxSysopProblem(const std::string& line);
// The node, for the lines that follow.
void LinuxSysopLogNode(int node);
