#pragma once
// Text checks on the agent's control lines: strict UTF-8 and Unicode white-space trimming.

#include <string_view>

namespace sdk::control {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// `text` without the characters of the Unicode White_Space property at either end.
// `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace sdk::control
