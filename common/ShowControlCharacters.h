#pragma once

#include <string>

// text as it may reach a terminal: every control character but the line
// break (C0, DEL, and C1 as UTF-8 encodes it) shown as \xNN, so that text
// taken from a file cannot move the cursor, clear the screen or set the
// window's title. Backslashes stay as they are.
std::string ShowControlCharacters(const std::string& text);
