// A simulated PC for the tests: scripted local keys and caller bytes at given moments,
// the carrier, a FOSSIL driver present or absent, multitasker answers, and a virtual
// clock that Delay and every idle release advance at once. It records the FOSSIL calls,
// the other software interrupts, tones, beeps, cursor shapes, the bytes sent to the
// caller and the messages copied to the board's log.
//
//   sim::Machine m;
//   m.args = "/L";
//   m.LocalKeys(0, "John Smith\r");
//   sim::Result r = sim::Run(m, DonorCheckMain);
//   EXPECT_EQ(r.exitCode, 0);
//   EXPECT_EQ(sim::ScreenRow(25).substr(0, 8), " Node #1");
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/pc/host.h"

namespace sim {

struct FossilCall {
  uint8_t function;
  uint16_t port;
  uint8_t al;
  uint16_t bx;
  uint64_t atMs;
};

struct IntCall {
  uint8_t number;
  uint16_t ax;
  uint64_t atMs;
};

struct Tone {
  uint16_t hz;  // 0 for NoSound
  uint64_t atMs;
};

struct Event {
  enum Kind { kLocalKeys, kLocalExtended, kCallerBytes, kCarrier, kBreak } kind;
  uint64_t atMs;
  std::string bytes;  // keys or caller bytes; for kLocalExtended the scan code
  bool on = false;    // kCarrier
};

constexpr uint8_t kAltC = 0x2E;
constexpr uint8_t kF1 = 0x3B;

struct Machine {
  // ---- set-up, before Run
  std::string args;                  // command tail
  TimeOfDay startTime{12, 0, 0, 0};  // time of day at virtual 0 ms
  bool fossilPresent = true;
  bool carrier = true;
  // Multitasker answers.
  bool desqview = false;
  bool windows = false;
  uint8_t dosMajor = 5, dosMinor = 0;
  uint16_t releaseQuantumMs = 25;  // virtual time each idle release takes
  // What HostInputSettled answers. Virtual time passes only in releases and delays, so
  // input can never arrive between two releases: true is always honest here.
  bool inputSettled = false;
  // A run whose virtual clock passes this is stopped as stalled (it waits for input the
  // script never gives).
  uint64_t stallAfterMs = 4ull * 3600 * 1000;

  void LocalKeys(uint64_t atMs, std::string keys);
  void LocalExtended(uint64_t atMs, uint8_t scanCode);
  void CallerSends(uint64_t atMs, std::string bytes);
  void CarrierAt(uint64_t atMs, bool on);
  void BreakAt(uint64_t atMs);

  // ---- state and records
  uint64_t nowMs = 0;
  std::deque<Event> script;
  std::string callerInput;  // received bytes waiting in the driver
  std::string sent;         // bytes the driver sent to the caller
  std::vector<FossilCall> fossil;
  std::vector<IntCall> ints;
  std::vector<Tone> tones;
  int beeps = 0;
  std::vector<std::pair<uint8_t, uint8_t>> cursorShapes;
  std::vector<std::string> sysopLog;
  int hostReleases = 0;
  long long statusSteadyMs = -1;  // what HostNoteStatusSteadyMs last said (-1 never)
  int consoleOfferNode = -1;      // what HostOfferConsole said: the node (-1 never called)
  std::string consoleOfferCaller;
  bool noKeyboard = false;     // HostLocalKeyboard says no
  std::string noCallerOnLink;  // what HostNoCallerOnLink answers
  std::string callerCharset;   // what HostCallerCharset answers
  int localRunHint = -1;       // what HostSetLocalRun last said: -1 never, 0 remote, 1 local
  int64_t callerDeadlineSeconds = -1;   // what HostSetCallerDeadline last said
  bool portZeroEndpoint = false;        // what HostPortZeroHasEndpoint answers
  bool stopRequested = false;           // what HostStopRequested answers
  int32_t idleMinutes = -1;             // what HostIdleMinutes answers (-1: not set)
  std::vector<std::string> sessionLog;  // HostSessionLog's lines
  int nodeKnown = -1;                   // HostNodeKnown's node (-1: not called)
  // What HostDropFileLink was told: comm type and handle, -1 before any call.
  int dropLinkType = -1;
  int32_t dropLinkHandle = -1;
  bool commTypeZeroRemote = false;  // the host finds a comm type 0 caller on a link

  // Functions issued, in order, as a string of two-digit hex numbers ("04 00 03").
  std::string FossilFunctions() const;
};

struct Result {
  int exitCode = -1;
  bool stalled = false;
};

// Runs `program` as a whole program run from fresh state (console, session record, ANSI
// interpreter, exit-handler slot, command line) until the program ends.
Result Run(Machine& m, void (*program)());

// The machine of the run in progress (for tests that drive operations one by one, call
// Attach first).
Machine& Current();
void Attach(Machine& m);  // fresh state without running a program

// Screen read-back. Rows and columns are 1-based screen coordinates.
std::string ScreenRow(int row);  // 80 characters
uint8_t CharAt(int column, int row);
uint8_t AttrAt(int column, int row);
std::string ScreenText();  // rows 1-25, trailing blanks cut, joined by '\n'

}  // namespace sim
