#pragma once
// UTF-8 for every layer: one strict decoder, and the checks and walks built on it.

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// One code point taken from the front of some bytes. Bytes that do not begin a well-formed sequence (overlong,
// surrogate, above U+10FFFF, cut short, or a stray byte) give U+FFFD of length 1 with `valid` false, so a walk
// over any bytes always moves on.
struct CodePoint {
    char32_t value;
    std::size_t length;  // bytes taken, 1 to 4
    bool valid;
};

// `bytes` must not be empty.
CodePoint decode_front(std::string_view bytes) noexcept;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes) noexcept;

// `bytes` as UTF-8 text: well-formed sequences kept, every other byte replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The first n code points of `text` (all of it when it has fewer).
std::string_view first_code_points(std::string_view text, std::size_t n) noexcept;

}  // namespace text
