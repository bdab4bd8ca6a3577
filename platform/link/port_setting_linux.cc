// Reading DONORCHECK_PORTS.
#include "platform/link/port_setting_linux.h"

#include "platform/process/settings_linux.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The port is counted from zero, as the driver is asked for it: COM1 is 0, COM2 is 1, and
// kPortZero stands for COM0.
struct PortEntry {
  uint32_t port;
  PortEndpoint ep;
};

// An entry without an endpoint ("COM1=,utf8"): its marks are added to the port's link,
// whichever it is (the drop file's, another entry's, standard input/output).
struct MarksEntry {
  uint32_t port;
  std::string marks;  // the value as written, its empty endpoint first
};

struct Setting {
  bool read = false;
  std::vector<PortEntry> ports;
  std::vector<MarksEntry> marks;
  PortEndpoint fallback;   // unlisted ports
  bool star = false;       // the fallback comes from a `*` entry (or a refused setting)
  bool refused = false;    // the whole setting was refused: no port has a driver
  bool starMarks = false;  // a `*` entry without an endpoint: its marks for unlisted ports
  std::string starMarkText;
};

Setting gSetting;

// The drop file's link for one port, used where the setting names none.
bool gHasDropLink = false;
// Has meaning only while gHasDropLink is true, as does gDropLink.
uint32_t gDropLinkPort = 0;
PortEndpoint gDropLink;
PortEndpoint gNoEndpoint{PortKind::kNone};

// A decimal number from lo to hi, digits only.
bool ParseNumber(std::string_view s, long lo, long hi, long& value) {
  // Nine digits at most keep v below 1000000000, so it cannot overflow even a 32-bit long.
  if (s.empty() || s.size() > 9) return false;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  value = v;
  return true;
}

// The endpoint of an entry that cannot be read: no driver, with the reason in `problem`, which a
// plain "none" leaves empty.
PortEndpoint Refused(std::string why) {
  PortEndpoint e;
  e.kind = PortKind::kNone;
  e.problem = std::move(why);
  return e;
}

}  // namespace

namespace {

// The value's parts between commas, trimmed: the endpoint, then the marks.
std::vector<std::string_view> Parts(std::string_view value) {
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (true) {
    size_t comma = value.find(',', at);
    parts.push_back(
        SettingTrim(value.substr(at, comma == std::string_view::npos ? comma : comma - at)));
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return parts;
}

// The marks after the endpoint (parts from the second on) put on `e`; why they cannot
// be read, "" when they can.
std::string ApplyMarks(PortEndpoint& e, const std::vector<std::string_view>& parts) {
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string mark = SettingLower(parts[i]);
    // A mark may carry a value: NAME=VALUE.
    const size_t eq = mark.find('=');
    const std::string_view name = SettingTrim(std::string_view(mark).substr(0, eq));
    const std::string_view setTo = eq == std::string::npos
                                       ? std::string_view()
                                       : SettingTrim(std::string_view(mark).substr(eq + 1));
    if (name == "utf8" && eq == std::string::npos) {
      e.utf8 = PortUtf8::kOn;
    } else if (name == "cp437" && eq == std::string::npos) {
      e.utf8 = PortUtf8::kOff;
    } else if (name == "utf8" && setTo == "auto") {
      e.utf8 = PortUtf8::kAuto;
    } else if (name == "stall" && eq != std::string::npos) {
      long seconds;
      if (!ParseNumber(setTo, 0, 86400, seconds))
        return "bad no-progress bound \"" + std::string(parts[i]) + "\"";
      e.stallSeconds = static_cast<int>(seconds);
    } else if (eq != std::string::npos) {
      return "unknown mark \"" + std::string(parts[i]) + "\"";
    } else if (name == "telnet") {
      e.telnet = true;
      e.raw = false;
    } else if (name == "raw") {
      e.raw = true;
      e.telnet = false;
    } else if (name == "nocarrier") {
      e.noCarrier = true;
    } else if (name == "locked") {
      e.locked = true;
    } else {
      return "unknown mark \"" + std::string(parts[i]) + "\"";
    }
  }
  return "";
}

}  // namespace

PortEndpoint ParsePortEndpoint(std::string_view value) {
  const std::vector<std::string_view> parts = Parts(value);
  PortEndpoint e;
  std::string_view what = parts[0];
  std::string kind = SettingLower(what.substr(0, what.find(':')));
  std::string_view arg;
  if (what.find(':') != std::string_view::npos) arg = what.substr(what.find(':') + 1);
  if (kind == "stdio" && arg.empty() && what.find(':') == std::string_view::npos) {
    e.kind = PortKind::kStdio;
  } else if (kind == "none" && what.find(':') == std::string_view::npos) {
    e.kind = PortKind::kNone;
  } else if (kind == "fd") {
    long fd;
    if (!ParseNumber(arg, 0, 1 << 20, fd))
      return Refused("bad descriptor in \"" + std::string(what) + "\"");
    e.kind = PortKind::kFd;
    e.fd = static_cast<int>(fd);
  } else if (kind == "serial") {
    if (arg.empty()) return Refused("no device in \"" + std::string(what) + "\"");
    e.kind = PortKind::kSerial;
    e.path = std::string(arg);
  } else if (kind == "tcp") {
    size_t colon = arg.rfind(':');
    long port;
    if (colon == std::string_view::npos || colon == 0 ||
        !ParseNumber(arg.substr(colon + 1), 1, 65535, port))
      return Refused("expected tcp:HOST:PORT, not \"" + std::string(what) + "\"");
    std::string_view host = arg.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    e.kind = PortKind::kTcp;
    e.path = std::string(host);
    e.service = std::string(arg.substr(colon + 1));
  } else {
    return Refused("unknown endpoint \"" + std::string(what) + "\"");
  }
  std::string why = ApplyMarks(e, parts);
  if (!why.empty()) {
    PortEndpoint r = Refused(std::move(why));
    r.stdioNamed = e.kind == PortKind::kStdio;
    return r;
  }
  return e;
}

// Entries are separated by ";"; each is COMn=ENDPOINT[,MARK...] or *=ENDPOINT[,MARK...],
// the endpoint left out ("COM1=,utf8") to add marks to whatever link the port has.
// An entry whose endpoint cannot be read leaves its port without a driver; an entry
// whose port cannot be read leaves every port without one, since it is unknown which
// port the sysop meant.
namespace {

Setting ParseSetting(const SettingValue& setting) {
  Setting parsed;
  parsed.read = true;
  if (!setting.set) return parsed;
  std::string_view all(setting.value);
  size_t at = 0;
  while (at <= all.size()) {
    size_t semi = all.find(';', at);
    std::string_view entry = SettingTrim(
        all.substr(at, semi == std::string_view::npos ? std::string_view::npos : semi - at));
    at = semi == std::string_view::npos ? all.size() + 1 : semi + 1;
    if (entry.empty()) continue;
    size_t eq = entry.find('=');
    std::string key = eq == std::string_view::npos ? std::string()
                                                   : SettingLower(SettingTrim(entry.substr(0, eq)));
    long n = 0;
    bool star = key == "*";
    // COM0 is the port of a local run; ports reach COM65535, the largest a drop file
    // can name.
    if (!star && !(key.size() > 3 && key.compare(0, 3, "com") == 0 &&
                   ParseNumber(std::string_view(key).substr(3), 0, 65535, n))) {
      PortEndpoint bad = Refused("cannot read the entry \"" + std::string(entry) + "\"");
      parsed.ports.clear();
      parsed.fallback = bad;
      parsed.star = parsed.refused = true;
      return parsed;
    }
    const std::string_view value = SettingTrim(entry.substr(eq + 1));
    const uint32_t port = n == 0 ? kPortZero : static_cast<uint32_t>(n - 1);
    // The last entry for a port holds.
    auto putEndpoint = [&](PortEndpoint ep) {
      if (star) {
        parsed.fallback = std::move(ep);
        parsed.star = true;
        return;
      }
      for (PortEntry& p : parsed.ports)
        if (p.port == port) {
          p.ep = std::move(ep);
          return;
        }
      parsed.ports.push_back({port, std::move(ep)});
    };
    if (value.empty() || value.front() != ',') {
      putEndpoint(ParsePortEndpoint(value));
      continue;
    }
    // No endpoint, only marks. Marks that cannot be read leave the port without a
    // driver, as in an entry with an endpoint.
    PortEndpoint check;
    std::string why = ApplyMarks(check, Parts(value));
    if (!why.empty()) {
      putEndpoint(Refused(std::move(why)));
    } else if (star) {
      parsed.starMarks = true;
      parsed.starMarkText = std::string(value);
    } else {
      auto same = [&](const MarksEntry& m) { return m.port == port; };
      auto it = std::find_if(parsed.marks.begin(), parsed.marks.end(), same);
      if (it != parsed.marks.end())
        it->marks = std::string(value);
      else
        parsed.marks.push_back({port, std::string(value)});
    }
  }
  return parsed;
}

void ReadSetting() { gSetting = ParseSetting(SettingGet("ports")); }

}  // namespace

namespace {

// The endpoint the entries with one give the port.
const PortEndpoint& NamedEndpointFor(uint32_t port, bool& own) {
  own = true;
  for (const PortEntry& p : gSetting.ports)
    if (p.port == port) return p.ep;
  own = false;
  if (port == kPortZero) return gSetting.refused ? gSetting.fallback : gNoEndpoint;
  if (!gSetting.star && gHasDropLink && gDropLinkPort == port) return gDropLink;
  return gSetting.fallback;
}

}  // namespace

const PortEndpoint& PortEndpointFor(uint32_t port) {
  if (!gSetting.read) ReadSetting();
  bool own;
  const PortEndpoint& named = NamedEndpointFor(port, own);
  // Marks without an endpoint: `*`'s for a port without an entry of its own, then the
  // port's own, on whatever link the port has.
  const bool starMarks = gSetting.starMarks && !own && port != kPortZero;
  const MarksEntry* mine = nullptr;
  for (const MarksEntry& m : gSetting.marks)
    if (m.port == port) mine = &m;
  if ((!starMarks && !mine) || named.kind == PortKind::kNone) return named;
  static PortEndpoint marked;
  marked = named;
  if (starMarks) ApplyMarks(marked, Parts(gSetting.starMarkText));
  if (mine) ApplyMarks(marked, Parts(mine->marks));
  return marked;
}

bool PortSettingNames(uint32_t port) {
  if (!gSetting.read) ReadSetting();
  for (const PortEntry& p : gSetting.ports)
    if (p.port == port) return true;
  // A refused setting counts as naming every port, COM0 included.
  return gSetting.refused || (port != kPortZero && gSetting.star);
}

// Holds a single link: a second call replaces the first, whatever its port. It may come before or
// after the setting is read, since the two are combined only at lookup.
void PortSettingSetDropFileLink(uint32_t port, const PortEndpoint& ep) {
  gHasDropLink = true;
  gDropLinkPort = port;
  gDropLink = ep;
}

std::vector<int> PortSettingInheritedFds() {
  const Setting now = ParseSetting(SettingGet("ports"));
  std::vector<int> fds;
  auto add = [&](const PortEndpoint& ep) {
    if (ep.kind == PortKind::kFd && ep.fd >= 0) fds.push_back(ep.fd);
  };
  if (now.star) add(now.fallback);
  for (const PortEntry& p : now.ports) add(p.ep);
  return fds;
}

void PortSettingForget() {
  gSetting = Setting{};
  // Clearing the flag is enough, as the old port and link are not looked at without it.
  gHasDropLink = false;
}
