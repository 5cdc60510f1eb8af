#pragma once

#include <string_view>

namespace text {

// `text` without the characters of the Unicode White_Space property at either end. `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace text
