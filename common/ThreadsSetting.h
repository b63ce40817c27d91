#pragma once

#include <optional>

// TAVIMO_THREADS caps the threads of every part of the tool; 0 lets the
// usable CPUs decide.
constexpr unsigned kMostThreadsSetting = 4096;

// The cap that text (TAVIMO_THREADS's value) sets: 0, automatic, when it is
// unset (null) or empty; nullopt when it is anything but a whole number from
// 0 to kMostThreadsSetting in plain digits.
std::optional<unsigned> ThreadsSetting(const char* text);

// The cap this process's environment sets (0 when unset or not valid).
unsigned ThreadsCap();

// True when TAVIMO_THREADS is valid; otherwise prints the one line that says
// why it is not and returns false.
bool CheckThreadsSetting();
