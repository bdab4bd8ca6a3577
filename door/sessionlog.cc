#include "door/sessionlog.h"

#include <cstdio>

#include "door/session.h"
#include "platform/pc/console.h"
#include "platform/pc/exit.h"
#include "platform/pc/host.h"

namespace {

// Names come from the board's drop file: control characters are written as ^X (DEL as
// ^?) so that a log line can never carry a terminal command or a line end.
Text Visible(const Text& text) {
  Text t;
  for (int i = 0; i < text.len; ++i) {
    const uint8_t c = text[i];
    if (c < 32 || c == 127) {
      t.Append('^');
      t.Append(c == 127 ? '?' : static_cast<uint8_t>(c + 64));
    } else {
      t.Append(c);
    }
  }
  return t;
}

Text Who() {
  Text t = "donorcheck node " + IntToText(Session.nodeNumber) + ": ";
  return t;
}

Text Caller() {
  return "caller \"" + Visible(Session.userFullName) + "\", level " +
         IntToText(Session.securityLevel);
}

Text Ending() {
  switch (Session.sessionEnd) {
    case SessionEnd::kNormal: return "normal";
    case SessionEnd::kHangUp: return "hang-up";
    case SessionEnd::kTimeOut: return "time-out";
    case SessionEnd::kIdleTimeOut: return "time-out (no key pressed)";
    case SessionEnd::kStopRequest: return "stop request";
    case SessionEnd::kCtrlBreak: return "Ctrl-Break";
    case SessionEnd::kFatal: return "fatal message \"" + Visible(Session.sessionEndMessage) + "\"";
    case SessionEnd::kUnknown: break;
  }
  return "normal";
}

// From the moment DoorOpen began; a session that runs past midnight is counted on.
Text Length() {
  const TimeOfDay now = GetTimeOfDay();
  int32_t d = now.hour * 3600 + now.minute * 60 + now.second - Session.sessionStartSecond;
  if (d < 0) d += 24 * 3600;
  char buf[24];
  std::snprintf(buf, sizeof buf, "%d:%02d:%02d", d / 3600, d / 60 % 60, d % 60);
  return Text(buf);
}

}  // namespace

void SessionEnded(SessionEnd how, const Text& message) {
  if (Session.sessionEnd != SessionEnd::kUnknown) return;
  Session.sessionEnd = how;
  Session.sessionEndMessage = message;
}

void SessionDecided(SessionDecision decision) { Session.decision = decision; }

void SessionLogStart() {
  Session.sessionLogStarted = true;
  if (!Session.linkNote.Empty()) HostSessionLog(Session.linkNote);
  Text line = Who() + "session start, " + Caller();
  if (!Session.boardSoftware.Empty()) line += ", board \"" + Visible(Session.boardSoftware) + "\"";
  HostSessionLog(line);
}

void SessionLogEnd() {
  // A link that failed to open still says which link it was.
  if (!Session.sessionLogStarted && !Session.linkNote.Empty()) HostSessionLog(Session.linkNote);
  // What no path recorded, the program end itself tells.
  if (Session.sessionEnd == SessionEnd::kUnknown) {
    if (ProgramEndIsRunError()) {
      Session.sessionEnd = SessionEnd::kFatal;
    } else if (ProgramExitCode() == 255) {
      Session.sessionEnd = SessionEnd::kCtrlBreak;
    } else if (HostStopRequested()) {
      Session.sessionEnd = SessionEnd::kStopRequest;
    } else if (HostHangUpSignalled()) {
      Session.sessionEnd = SessionEnd::kHangUp;
    } else {
      Session.sessionEnd = SessionEnd::kNormal;
    }
  }
  static const char* const kDecision[] = {"no decision", "donor", "non-donor"};
  Text ending = ProgramEndIsRunError()
                    ? "runtime error " + IntToText(static_cast<uint16_t>(ProgramExitCode()))
                    : Ending();
  HostSessionLog(Who() + "session end, " + Caller() + ", " +
                 kDecision[static_cast<int>(Session.decision)] + ", " + ending + ", " +
                 Length());
}
