#include "door/sessionlog.h"

#include <cstdio>
#include <string>

#include "door/session.h"
#include "platform/pc/console.h"
#include "platform/pc/exit.h"
#include "platform/pc/files.h"
#include "platform/pc/host.h"

namespace {

// Names come from the board's drop file: control characters are written as ^X (DEL as
// ^?) so that a log line can never carry a terminal command or a line end. A name longer
// than a log line should carry is cut, with "..." to say so.
std::string Visible(const Text& text, int most = Text::kMax) {
  std::string t;
  for (int i = 0; i < text.len && i < most; ++i) {
    const uint8_t c = text[i];
    if (c < 32 || c == 127) {
      t += '^';
      t += static_cast<char>(c == 127 ? '?' : c + 64);
    } else {
      t += static_cast<char>(c);
    }
  }
  if (text.len > most) t += "...";
  return t;
}

std::string Who() { return "donorcheck node " + IntToText(Session.nodeNumber).Str() + ": "; }

std::string Caller() {
  return "caller \"" + Visible(Session.userFullName, kLogNameMost) + "\", level " +
         IntToText(Session.securityLevel).Str();
}

std::string Ending() {
  switch (Session.sessionEnd) {
    case SessionEnd::kNormal:
      return "normal";
    case SessionEnd::kHangUp:
      return "hang-up";
    case SessionEnd::kTimeOut:
      return "time-out";
    case SessionEnd::kIdleTimeOut:
      return "time-out (inactivity)";
    case SessionEnd::kStopRequest:
      return "stop request";
    case SessionEnd::kCtrlBreak:
      return "Ctrl-Break";
    case SessionEnd::kFatal: {
      std::string m = "fatal message \"" + Visible(Session.sessionEndMessage) + "\"";
      if (!Session.sessionEndDetail.empty()) m += " (" + Session.sessionEndDetail + ")";
      return m;
    }
    case SessionEnd::kUnknown:
      break;
  }
  return "normal";
}

// From the moment DoorOpen began; a session that runs past midnight is counted on.
std::string Length() {
  const TimeOfDay now = GetTimeOfDay();
  int32_t d = now.hour * 3600 + now.minute * 60 + now.second - Session.sessionStartSecond;
  if (d < 0) d += 24 * 3600;
  char buf[24];
  std::snprintf(buf, sizeof buf, "%d:%02d:%02d", d / 3600, d / 60 % 60, d % 60);
  return buf;
}

}  // namespace

void SessionEnded(SessionEnd how, const Text& message) {
  if (Session.sessionEnd != SessionEnd::kUnknown) return;
  Session.sessionEnd = how;
  Session.sessionEndMessage = message;
}

void SessionDecided(SessionDecision decision, std::string_view rule) {
  Session.decision = decision;
  Session.decisionRule = rule;
}

void SessionFatalDetail(std::string_view detail) { Session.sessionEndDetail = detail; }

void SessionLogLink(const Text& note) {
  // The node as the door will settle it: a drop file's 0 is node 1.
  const uint8_t node = Session.nodeNumber == 0 ? 1 : Session.nodeNumber;
  HostSessionLog("donorcheck node " + IntToText(node).Str() + ": " + Visible(note));
}

void SessionLogStart() {
  std::string line = Who() + "session start, " + Caller();
  if (!Session.boardSoftware.Empty())
    line += ", board \"" + Visible(Session.boardSoftware, kLogNameMost) + "\"";
  // The caller's character set and why, last, so that the fields before keep their places.
  const Text charset = HostCallerCharset();
  if (!charset.Empty()) line += ", " + Visible(charset);
  HostSessionLog(line);
}

void SessionLogEnd() {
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
  const std::string decision = kDecision[static_cast<int>(Session.decision)];
  // Which rule decided comes last, so that the fields before keep their places.
  std::string rule;
  if (Session.decision != SessionDecision::kNone && !Session.decisionRule.empty())
    rule = ", by " + Session.decisionRule;
  std::string ending;
  if (ProgramEndIsRunError()) {
    const int code = ProgramExitCode();
    ending = "runtime error " + std::to_string(code);
    const std::string where = FileFailureText(code);
    if (!where.empty()) ending += ": " + where;
  } else {
    ending = Ending();
  }
  HostSessionLog(Who() + "session end, " + Caller() + ", " + decision + ", " + ending + ", " +
                 Length() + rule);
}
