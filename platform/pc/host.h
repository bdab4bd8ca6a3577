// The platform seam. Each function here is defined once per platform: the programs link
// the Linux side (platform/*/*_linux.cc), the tests link a simulated PC (tests/sim). The
// console model, files and program end in platform/ are shared by both.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/pc/text.h"

struct TimeOfDay {
  uint16_t hour = 0, minute = 0, second = 0, hundredths = 0;
};

// Register image of a software-interrupt call.
struct Regs {
  uint16_t ax = 0, bx = 0, cx = 0, dx = 0;
  uint8_t al() const { return static_cast<uint8_t>(ax & 0xFF); }
  uint8_t ah() const { return static_cast<uint8_t>(ax >> 8); }
  void set_al(uint8_t v) { ax = static_cast<uint16_t>((ax & 0xFF00) | v); }
  void set_ah(uint8_t v) { ax = static_cast<uint16_t>((ax & 0x00FF) | (v << 8)); }
};

// Software interrupt: 14h (FOSSIL driver), 15h and 2Fh (multitasker services), 21h (DOS).
void Intr(uint8_t number, Regs& regs);

// Console side effects.
void HostBeep();              // BEL written to the console
void HostSound(uint16_t hz);  // speaker on at hz
void HostNoSound();           // speaker off
void HostSetCursorShape(uint8_t first, uint8_t last);

// Time.
void HostDelay(uint16_t ms);  // pushes pending output out, then waits; reads no key
TimeOfDay HostTimeOfDay();

// Local keyboard: moves waiting keystrokes into the console's key queue
// (ConsoleQueueKey / ConsoleSignalBreak). HostPollKeyboard never blocks;
// HostWaitKeyboard blocks until something arrives (or the keyboard is gone for good,
// after which ConsoleReadKey sees Enter).
void HostPollKeyboard();
void HostWaitKeyboard();

// The host's own time-slice release, used when no multitasker was found: give the
// processor back until the caller or the local keyboard has input, or a short bound
// passes.
void HostReleaseTimeSlice();
// Asked by a wait loop's pass that found no key: true when no later pass could find one
// before the host next looks at its input (it does so at a time-slice release), so that
// the loop may count those passes without making them. `linkWatched`: the passes ask the
// serial driver's status too.
bool HostInputSettled(bool linkWatched);
// From each status refresh: in how many milliseconds the minutes shown, the time limit or
// the idle limit can next change. A host whose other events wake it by themselves may
// sleep until then rather than refresh it every second.
void HostNoteStatusSteadyMs(long long ms);

// Tells the host whether this run is local (no caller on the line), once the door knows.
// A local run uses a terminal shared with standard input/output as the sysop's console;
// a remote run uses it as the caller's link and runs headless.
void HostSetLocalRun(bool local);

// A local run has the sysop's keyboard to read (asked once the host knows the run is
// local). Without one nobody is at either end.
bool HostLocalKeyboard();

// Why the caller's link that FossilInit failed to open can carry no caller (its input
// can deliver neither a key nor a hang-up: /dev/null, a device that is not a
// terminal); empty when it failed for another reason.
Text HostNoCallerOnLink();

// How the character set the caller's terminal is fed was chosen when FossilInit opened
// the link, for the session log: "UTF-8: the terminal answered column 2", "PC bytes: no
// answer in 1.0 s", "UTF-8: the utf8 mark"...; empty when no link was opened.
Text HostCallerCharset();

// DOOR32.SYS names the caller's link by its comm type (0 handed over by the board, 1
// serial, 2 telnet) and a handle: `handle` is the descriptor its line names, -1 when
// that line (`handleLine`, as the file has it) names none. The host takes that as the
// endpoint of the first port unless its own port setting names one, decides for comm
// type 0 whether the run is local (`local` comes in true for comm type 0, false
// otherwise), and answers with one line for the board's log saying which link it took
// and why.
Text HostDropFileLink(uint8_t commType, int32_t handle, const Text& handleLine, bool& local);

// The host's port setting gives port 0 an endpoint: a drop file that says "local" then
// means a caller on that endpoint (boards that call a caller on standard input/output
// local).
bool HostPortZeroHasEndpoint();

// The caller's time runs out `seconds` from now. Output that a caller who stops reading
// never takes must not hold the door past that: a send still waiting then gives the link
// up, as if the caller had hung up.
void HostSetCallerDeadline(uint32_t seconds);

// Where the door does not poll by itself (a delay, a send that waits for the caller to
// take output, a long display), the host still watches the link and the local keyboard:
// `linkLost` ends the door as its carrier watch does when the carrier is gone or the
// board asks the door to stop; `sendWaiting` runs a few times a second while a send
// waits on the caller (the sysop's Ctrl-Break, the status line and its time limit).
void HostSetDoorWatch(void (*linkLost)(), void (*sendWaiting)());

// A long display is under way (called once per buffer of the file shown): the host may
// draw the console and act on a stop request or a lost carrier, at a bounded rate.
void HostDisplayProgress();

// The node's console offered to a watcher on another terminal (Linux: donorwatch), who
// sees the local screen and types as the local keyboard: called once the door knows its
// node and caller. It costs nothing while nobody watches.
void HostOfferConsole(uint8_t node, const Text& callerName, int16_t minutesLeft);
// The caller's minutes left, for the watchers' list of nodes (with each status refresh).
void HostNoteMinutesLeft(int16_t minutes);

// A copy of a message meant for the sysop (fatal messages, runtime errors, hang-up,
// time-out) for the sysop's log, never the caller's link.
void HostSysopLog(const Text& message);
// A line for the sysop's log alone (PC characters, any length).
void HostSysopNote(std::string_view line);
// A problem the sysop must see where he looks: on the local console and in the log.
void HostSysopProblem(std::string_view line);
// Why the door ends with nobody at either end: the log, and standard error too, which no
// caller can be on then and which a board may keep as the door's log.
void HostSysopNobodyThere(const Text& message);

// One line of the session log (PC characters, as long as it needs to be), in the sysop's
// log with the date and time. A log that cannot be written never ends the door.
void HostSessionLog(std::string_view line);

// The door knows its node (from /N, the drop file or a local log-in): settings that
// differ per node and the log's lines follow it from here.
void HostNodeKnown(uint8_t node);

// The board (or the system) has asked the door to stop (SIGTERM on Linux), as opposed
// to hanging up (SIGHUP), which is the caller's line going.
bool HostStopRequested();
bool HostHangUpSignalled();

// Minutes without a key after which a waiting caller is put out, as the sysop set them
// (0 is off); -1 when nothing usable is set, and the door's default holds.
int32_t HostIdleMinutes();

// Leaves the process with `code` after the exit-handler chain has run: pending output is
// pushed out, terminals are restored.
[[noreturn]] void HostTerminate(int code);
