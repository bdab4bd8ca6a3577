// The door's settings: DONORCHECK_NAME in the environment, else `name = value` in the
// file donorcheck.ini in the door's directory, where a [node N] section holds what
// differs on node N. Boards start doors without a shell and often without an
// environment of their own, so the file is the way a sysop sets the door up there.
// docs/settings.md describes both.
#pragma once

#include <string>
#include <string_view>

struct SettingValue {
  bool set = false;
  std::string value;
  std::string name;    // as the sysop wrote it: DONORCHECK_PORTS, ports, or /P
  std::string source;  // "" for the environment, "donorcheck.ini line 3", "command line"
};

// The settings' names in the file (the environment's are DONORCHECK_ and the name in
// capitals).
extern const char* const kSettingNames[];

// The door reads donorcheck.ini too; other programs read the environment alone.
void SettingsUseFile();
// The door takes the port setting from its command line too (/P, before the
// environment): boards that name a port only in the door's command need no shell then.
void SettingsUseCommandLine();

// The node, once the door knows it: from then on a [node N] section's lines win over
// the file's lines outside any section.
void SettingsSetNode(int node);

// The setting `name` ("ports", "log", ...): the environment's when it is set and not
// empty, else the file's.
SettingValue SettingGet(const char* name);

// A setting or a line of the file that cannot be read, told to the sysop through the
// reporter: "setting DONORCHECK_IDLE_MINUTES="ten": WHY". Each is told once.
void SettingProblem(const SettingValue& s, const std::string& why);
// Where the problems go (the door: its local console and its log). Problems found
// before a reporter is set wait for it.
void SettingsSetReporter(void (*report)(const std::string& line));

// Text helpers of the settings' parsing, shared with the port setting's: blanks and
// tabs off both ends (with `lineEnds`, CRs at the end too), ASCII letters in lower case.
std::string_view SettingTrim(std::string_view s, bool lineEnds = false);
std::string SettingLower(std::string_view s);

// A value fit to quote in a message: control characters as "?", one longer than `most`
// cut with a mark ("...").
std::string SettingShown(const std::string& value, size_t most = 100);

// Forgets the file, the node and the problems told, so that the next look reads the
// environment and the file again. For the tests.
void SettingsForget();
