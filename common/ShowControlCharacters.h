#pragma once

#include <string>

// text as it may reach a terminal: every control character but the line
// break shown as \xNN, so that text taken from a file cannot move the
// cursor, clear the screen or set the window's title. That is C0 and DEL,
// and C1 in each form a terminal may take it in: a lone byte from 0x80 to
// 0x9f (what an 8-bit terminal reads as C1, 0x9b as CSI) and the UTF-8
// sequence of a code point from U+0080 to U+009F. Where the terminal may be
// an 8-bit one (utf8Terminal false), a UTF-8 character holding such a byte,
// such as "Å" (s with an acute accent), is escaped whole too.
// Backslashes stay as they are.
std::string ShowControlCharacters(const std::string& text, bool utf8Terminal);

// The same for the terminal that the locale of the environment names
// (LC_ALL, else LC_CTYPE, else LANG): a UTF-8 one when its name says UTF-8.
std::string ShowControlCharacters(const std::string& text);
