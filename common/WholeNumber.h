#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The value of text when it is a whole number in plain digits (no sign, no
// blanks, no other characters) below 10^19; nullopt otherwise.
std::optional<std::uint64_t> WholeNumber(std::string_view text);
