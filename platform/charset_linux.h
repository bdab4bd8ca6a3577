// The character set of the sysop's terminal, as the locale the door was started in says
// (LC_ALL, LC_CTYPE, LANG): the renderer writes UTF-8 glyphs only where it is UTF-8.
#pragma once

// Judged as the C library would, without changing the program's own locale (which stays
// "C", so that no conversion of the door's bytes depends on it). A locale that is not
// installed is judged by its name.
bool TerminalCharsetIsUtf8();
