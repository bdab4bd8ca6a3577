// The session log: one line when a session starts and one when it ends, for the board's
// log and the sysop's log file, with how the session ended.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/pc/text.h"

enum class SessionEnd : uint8_t {
  kUnknown,  // nothing recorded: the exit code tells (normal, Ctrl-Break, error)
  kNormal,
  kHangUp,
  kTimeOut,
  kIdleTimeOut,
  kStopRequest,
  kCtrlBreak,
  kFatal,  // with the message shown
};

enum class SessionDecision : uint8_t { kNone, kDonor, kNonDonor };

// How the session ends, said by the path that ends it just before it ends the program.
// The first record holds: a later one (from the exit handlers) changes nothing.
void SessionEnded(SessionEnd how, const Text& message = Text());

// The door program's sorting of the caller, with the rule that decided ("level 30 above
// 20", "donors.txt"), which the end line names last.
void SessionDecided(SessionDecision decision, std::string_view rule = {});

// What the log adds to the fatal message that ends the session: which file was looked
// for where ("DOOR.SYS not found in /srv/node1").
void SessionFatalDetail(std::string_view detail);

// A longest name in a log line: a longer one is cut, with a mark, so that every field of
// the line stays.
constexpr int kLogNameMost = 64;

// The line on the link DOOR32.SYS named, as soon as the door has chosen it: before any
// message it explains.
void SessionLogLink(const Text& note);

// The start line, once the caller's link is open.
void SessionLogStart();

// The end line, from the exit handler: on every way out once the door has begun.
void SessionLogEnd();
