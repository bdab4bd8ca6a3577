// The port setting: DONORCHECK_PORTS maps each serial port the door asks for to a Linux
// endpoint with its marks. docs/ports.md describes the setting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class PortKind { kNone, kStdio, kFd, kSerial, kTcp };

struct PortEndpoint {
  PortKind kind = PortKind::kStdio;
  int fd = -1;
  std::string path;     // serial device, or TCP host
  std::string service;  // TCP port
  bool telnet = false;
  bool noCarrier = false;
  bool locked = false;
  std::string problem;  // why the entry was refused (kind is then kNone)
};

// One endpoint with its marks, as it stands after "COMn=" ("stdio,telnet", "fd:3" …).
PortEndpoint ParsePortEndpoint(std::string_view value);

// The endpoint for a port (0 is COM1), from DONORCHECK_PORTS as it was when first asked
// for after the last PortSettingForget.
const PortEndpoint& PortEndpointFor(uint32_t port);

// Forgets the setting, so that the next request reads the environment again.
void PortSettingForget();
