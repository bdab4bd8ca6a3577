// The port setting: DONORCHECK_PORTS maps each serial port the door asks for to a Linux
// endpoint with its marks. docs/ports.md describes the setting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class PortKind { kNone, kStdio, kFd, kSerial, kTcp };

// Whether the caller's terminal speaks UTF-8: as it answers when asked (unmarked), no
// (`cp437`: the PC's bytes as they are), yes (`utf8`), or as the telnet client's terminal
// type says, else as it answers (`utf8=auto`).
enum class PortUtf8 { kAsk, kOff, kOn, kAuto };

struct PortEndpoint {
  PortKind kind = PortKind::kStdio;
  int fd = -1;          // fd: the descriptor; serial: an inherited line (no path then)
  std::string path;     // serial device, or TCP host
  std::string service;  // TCP port
  // `telnet`: the door greets and speaks telnet. `raw`: every byte passes. Neither: a
  // socket is taken as a handed-down link that may speak telnet (see TelnetListen).
  bool telnet = false;
  bool raw = false;
  bool noCarrier = false;
  bool locked = false;
  int stallSeconds = 120;  // a send that moves nothing this long is a lost carrier; 0: never
  PortUtf8 utf8 = PortUtf8::kAsk;
  std::string problem;  // why the entry was refused (kind is then kNone)
  // Refused for its marks, the entry named standard input/output: the caller is there.
  bool stdioNamed = false;
};

// One endpoint with its marks, as it stands after "COMn=" ("stdio,telnet", "fd:3" …).
PortEndpoint ParsePortEndpoint(std::string_view value);

// The port number the driver is asked for when the door's port is COM0 (a local run
// made remote by an entry for COM0).
constexpr uint32_t kPortZero = 0xFFFF;

// The endpoint for a port (0 is COM1, kPortZero is COM0), from DONORCHECK_PORTS as it
// was when first asked for after the last PortSettingForget; for a port the setting does
// not name, the drop file's link when one was given, else standard input/output. The
// `*` entry never stands for COM0.
// Entries without an endpoint add their marks to that link (`*`'s to a port without an
// entry of its own, then the port's own); they do not name the port.
const PortEndpoint& PortEndpointFor(uint32_t port);

// The setting names the port itself or through `*` (COM0 only by its own entry).
bool PortSettingNames(uint32_t port);

// The endpoint the drop file gives a port that the setting does not name.
void PortSettingSetDropFileLink(uint32_t port, const PortEndpoint& ep);

// The inherited descriptors (fd:) the setting names as it reads now, for every port: a
// caller's link that may be watched before the driver opens it. Nothing is kept, so the
// setting is read again, with the node's section, when the driver asks for it.
std::vector<int> PortSettingInheritedFds();

// Forgets the setting and the drop file's link, so that the next request reads the
// environment again.
void PortSettingForget();
