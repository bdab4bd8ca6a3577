// The character set of the sysop's terminal, as the locale the door was started in says
// (LC_ALL, LC_CTYPE, LANG): the renderer writes UTF-8 glyphs only where it is UTF-8.
#pragma once

// Judged by the locale's name (a UTF-8 or utf8 in it), else as the C library sees the
// locale, without changing the program's own locale (which stays "C", so that no
// conversion of the door's bytes depends on it).
bool TerminalCharsetIsUtf8();
