/*
 * Answers a door program's interrupts and host calls from one Machine and records them there. A
 * test scripts timed events, then Run or Attach makes that Machine current and resets the global
 * state around it. Time here moves only through Advance, which also delivers the events that have
 * fallen due. The end of the program and a wait that cannot finish both leave the program as
 * exceptions, which Run turns into a Result.
 */
#include "tests/sim/sim.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "door/ansi.h"
#include "door/session.h"
#include "platform/pc/cmdline.h"
#include "platform/pc/console.h"
#include "platform/pc/exit.h"

namespace sim {
namespace {

// Not owned, and left set after Run returns, so the Machine must outlive every later host call or
// interrupt.
Machine* gM = nullptr;

struct ProgramEnd {
  int code;
};
// Thrown by Advance and HostWaitKeyboard. Only Run catches it, so after a bare Attach it reaches
// the test itself.
struct Stalled {};

Machine& M() {
  if (!gM) {
    std::fprintf(stderr, "sim: no machine attached\n");
    std::abort();
  }
  return *gM;
}

// Relies on the script being sorted by time: it stops at the first event that is not yet due.
void Pump() {
  Machine& m = M();
  while (!m.script.empty() && m.script.front().atMs <= m.nowMs) {
    // Copied because pop_front destroys the element.
    Event e = m.script.front();
    m.script.pop_front();
    switch (e.kind) {
      case Event::kLocalKeys:
        for (char c : e.bytes) ConsoleQueueKey(static_cast<uint8_t>(c));
        break;
      case Event::kLocalExtended:
        ConsoleQueueExtendedKey(static_cast<uint8_t>(e.bytes[0]));
        break;
      case Event::kCallerBytes:
        m.callerInput += e.bytes;
        break;
      case Event::kCarrier:
        m.carrier = e.on;
        break;
      case Event::kBreak:
        ConsoleSignalBreak();
        break;
    }
  }
}

// Events due at the new time are delivered before the stall check, and landing exactly on
// stallAfterMs does not yet count as stalled.
void Advance(uint64_t ms) {
  Machine& m = M();
  m.nowMs += ms;
  Pump();
  if (m.nowMs > m.stallAfterMs) throw Stalled{};
}

void Schedule(Machine& m, Event e) {
  // upper_bound puts an event after those with the same time, so equal times keep the order of the
  // script calls: with 0, 100, 100 queued, a new 100 goes last.
  auto it = std::upper_bound(m.script.begin(), m.script.end(), e.atMs,
                             [](uint64_t t, const Event& x) { return t < x.atMs; });
  m.script.insert(it, std::move(e));
}

// Sets gM first because Pump goes through M(). The clock, script and records of the Machine are
// kept, so a second run on it continues from its nowMs. Pumping last puts input due at the start
// into the console after its reset.
void Fresh(Machine& m) {
  gM = &m;
  ConsoleReset();
  ResetProgramEnd();
  SetExitHandler(nullptr);
  SetRuntimeErrorOutput(nullptr);
  Session = DoorSession{};
  Ansi = AnsiState{};
  SetCommandTail(m.args);
  Pump();
}

}  // namespace

void Machine::LocalKeys(uint64_t atMs, std::string keys) {
  Schedule(*this, {Event::kLocalKeys, atMs, std::move(keys)});
}
void Machine::LocalExtended(uint64_t atMs, uint8_t scanCode) {
  Schedule(*this, {Event::kLocalExtended, atMs, std::string(1, static_cast<char>(scanCode))});
}
void Machine::CallerSends(uint64_t atMs, std::string bytes) {
  Schedule(*this, {Event::kCallerBytes, atMs, std::move(bytes)});
}
void Machine::CarrierAt(uint64_t atMs, bool on) {
  Schedule(*this, {Event::kCarrier, atMs, std::string(), on});
}
void Machine::BreakAt(uint64_t atMs) { Schedule(*this, {Event::kBreak, atMs, std::string()}); }

std::string Machine::FossilFunctions() const {
  std::string s;
  char buf[4];
  for (const FossilCall& c : fossil) {
    std::snprintf(buf, sizeof buf, "%02X", c.function);
    if (!s.empty()) s += ' ';
    s += buf;
  }
  return s;
}

Machine& Current() { return M(); }
void Attach(Machine& m) { Fresh(m); }

Result Run(Machine& m, void (*program)()) {
  Fresh(m);
  Result r;
  try {
    program();
    // A program that simply returns ends with code 0 through the same exit path as one that halts
    // itself. A stalled run keeps exitCode at -1.
    ProgramHalt(0);
  } catch (const ProgramEnd& e) {
    r.exitCode = e.code;
  } catch (const Stalled&) {
    r.stalled = true;
  }
  return r;
}

std::string ScreenRow(int row) {
  std::string s;
  for (int c = 1; c <= kScreenColumns; ++c) s += static_cast<char>(CharAt(c, row));
  return s;
}

uint8_t CharAt(int column, int row) {
  // Each cell is two bytes, character then attribute. With 80 columns, column 3 of row 2 is at (80
  // + 2) * 2 = 164 and its attribute at 165.
  return ScreenBuffer()[((row - 1) * kScreenColumns + (column - 1)) * 2];
}

uint8_t AttrAt(int column, int row) {
  return ScreenBuffer()[((row - 1) * kScreenColumns + (column - 1)) * 2 + 1];
}

std::string ScreenText() {
  std::string all;
  for (int r = 1; r <= kScreenRows; ++r) {
    std::string line = ScreenRow(r);
    // On a blank row the search gives npos, and npos + 1 wraps to 0, so the whole row is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    if (r > 1) all += '\n';
    all += line;
  }
  return all;
}

}  // namespace sim

// ---- the platform seam, simulated

using sim::M;

void Intr(uint8_t number, Regs& r) {
  sim::Machine& m = M();
  if (number == 0x14) {
    // Recorded before the answer overwrites the registers, so the log holds what the program
    // asked.
    m.fossil.push_back({r.ah(), r.dx, r.al(), r.bx, m.nowMs});
    switch (r.ah()) {
      case 0x04:
        // Without a driver the registers stay untouched, and the missing signature in ax tells the
        // program so.
        if (m.fossilPresent) {
          r.ax = 0x1954;
          r.bx = 0x051B;
        }
        return;
      case 0x01:
        m.sent += static_cast<char>(r.al());
        // Sending also returns the line status, as the status call does.
        [[fallthrough]];
      case 0x00:
      case 0x03: {
        // Bit 0 says that caller input is waiting, and bit 7 of the modem byte is the carrier.
        // With both, ax is 0x6188.
        uint8_t line = static_cast<uint8_t>(0x60 | (m.callerInput.empty() ? 0 : 1));
        uint8_t modem = static_cast<uint8_t>(m.carrier ? 0x88 : 0x08);
        r.ax = static_cast<uint16_t>((line << 8) | modem);
        return;
      }
      case 0x02:
        // An empty queue answers 0 at once, the same as a received zero byte; the status bit tells
        // them apart.
        if (m.callerInput.empty()) {
          r.ax = 0;
        } else {
          // The cast stops sign extension: byte 0xE9 gives 0x00E9, not 0xFFE9.
          r.ax = static_cast<uint8_t>(m.callerInput[0]);
          m.callerInput.erase(0, 1);
        }
        return;
      default:
        return;
    }
  }
  m.ints.push_back({number, r.ax, m.nowMs});
  if (number == 0x21 && r.ah() == 0x2B) {  // DESQview check (set date)
    r.set_al(m.desqview ? 0x00 : 0xFF);
  } else if (number == 0x21 && r.ah() == 0x30) {
    // The major version goes in the low byte, so 6.22 is 0x1606.
    r.ax = static_cast<uint16_t>((m.dosMinor << 8) | m.dosMajor);
  } else if (number == 0x2F && r.ax == 0x1600) {
    r.set_al(m.windows ? 0x03 : 0x00);
  } else if ((number == 0x15 && r.ax == 0x1000) || (number == 0x2F && r.ax == 0x1680)) {
    // Both idle releases cost virtual time, so a polling loop reaches its next event or, in the
    // end, Stalled.
    sim::Advance(m.releaseQuantumMs);
  }
}

void HostBeep() { ++M().beeps; }
void HostSound(uint16_t hz) { M().tones.push_back({hz, M().nowMs}); }
void HostNoSound() { M().tones.push_back({0, M().nowMs}); }
void HostSetCursorShape(uint8_t first, uint8_t last) { M().cursorShapes.emplace_back(first, last); }
void HostDelay(uint16_t ms) { sim::Advance(ms); }

TimeOfDay HostTimeOfDay() {
  const sim::Machine& m = M();
  uint64_t t = (static_cast<uint64_t>(m.startTime.hour) * 3600 + m.startTime.minute * 60 +
                m.startTime.second) *
                   1000 +
               m.startTime.hundredths * 10 + m.nowMs;
  // Wraps at midnight: a start at 23:59:59.50 plus 700 ms reads 0:00:00.20.
  t %= 24ull * 3600 * 1000;
  TimeOfDay tod;
  tod.hour = static_cast<uint16_t>(t / 3600000);
  tod.minute = static_cast<uint16_t>(t / 60000 % 60);
  tod.second = static_cast<uint16_t>(t / 1000 % 60);
  tod.hundredths = static_cast<uint16_t>(t / 10 % 100);
  return tod;
}

// Leaves the clock alone, so only events already due arrive.
void HostPollKeyboard() { sim::Pump(); }

void HostWaitKeyboard() {
  sim::Machine& m = M();
  sim::Pump();
  if (ConsoleKeyPressed() || ConsoleBreakPending()) return;
  // Jump to the next scripted local input.
  for (const sim::Event& e : m.script) {
    if (e.kind == sim::Event::kLocalKeys || e.kind == sim::Event::kLocalExtended ||
        e.kind == sim::Event::kBreak) {
      sim::Advance(e.atMs > m.nowMs ? e.atMs - m.nowMs : 0);
      // The jump has removed e from the script, so the loop must not go on.
      return;
    }
  }
  throw sim::Stalled{};
}

void HostReleaseTimeSlice() {
  ++M().hostReleases;
  sim::Advance(M().releaseQuantumMs);
}

namespace {
// The console model's way to the simulated machine, set before main as the Linux host
// sets its own.
[[maybe_unused]] const bool kConsoleHostSet =
    (ConsoleSetHost({HostBeep, HostSetCursorShape, HostWaitKeyboard, HostDelay, HostSound,
                     HostNoSound, HostTimeOfDay}),
     true);
}  // namespace

void HostSetLocalRun(bool local) { M().localRunHint = local ? 1 : 0; }
bool HostLocalKeyboard() { return !M().noKeyboard; }
Text HostNoCallerOnLink() { return Text(M().noCallerOnLink); }
Text HostCallerCharset() { return Text(M().callerCharset); }
void HostSetCallerDeadline(uint32_t seconds) {
  M().callerDeadlineSeconds = static_cast<int64_t>(seconds);
}
void HostOfferConsole(uint8_t node, const Text& callerName, int16_t) {
  M().consoleOfferNode = node;
  M().consoleOfferCaller = callerName.Str();
}
void HostNoteMinutesLeft(int16_t) {}
bool HostInputSettled(bool) { return M().inputSettled; }
void HostNoteStatusSteadyMs(long long ms) { M().statusSteadyMs = ms; }
void HostSysopLog(const Text& message) { M().sysopLog.push_back(message.Str()); }
void HostSysopNote(std::string_view line) { M().sysopLog.emplace_back(line); }
void HostSysopProblem(std::string_view line) { M().sysopLog.emplace_back(line); }
void HostSysopNobodyThere(const Text& message) { M().sysopLog.push_back(message.Str()); }
Text HostDropFileLink(uint8_t commType, int32_t handle, const Text&, bool& local) {
  M().dropLinkType = commType;
  M().dropLinkHandle = handle;
  // In the other cases the caller's value of local stands.
  if (commType == 0 && M().commTypeZeroRemote) local = false;
  return "link: comm type " + std::to_string(commType) + ", handle " + std::to_string(handle);
}
bool HostPortZeroHasEndpoint() { return M().portZeroEndpoint; }
// A PC has nobody who watches where the door does not poll.
void HostSetDoorWatch(void (*)(), void (*)()) {}
void HostDisplayProgress() {}
void HostSessionLog(std::string_view line) { M().sessionLog.emplace_back(line); }
void HostNodeKnown(uint8_t node) { M().nodeKnown = node; }
bool HostStopRequested() { return M().stopRequested; }
bool HostHangUpSignalled() { return false; }
int32_t HostIdleMinutes() { return M().idleMinutes; }
// Unwinds the program's stack up to Run instead of ending the test process.
void HostTerminate(int code) { throw sim::ProgramEnd{code}; }
