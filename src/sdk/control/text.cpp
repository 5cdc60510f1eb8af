#include "sdk/control/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace sdk::control {
namespace {

using Byte = unsigned char;

// The code points of the Unicode White_Space property (stable since Unicode 6.3).
constexpr std::array<char32_t, 25> white_space = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

bool is_white_space(char32_t c) noexcept { return std::binary_search(white_space.begin(), white_space.end(), c); }

bool is_continuation(Byte b) noexcept { return (b & 0xC0) == 0x80; }

// Decodes the (valid) sequence starting at `text[i]`; returns the code point and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) noexcept {
    const auto b0 = static_cast<Byte>(text[i]);
    if (b0 < 0x80) return {b0, 1};
    const std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    char32_t c = b0 & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<Byte>(text[i + k]) & 0x3F);
    return {c, n};
}

// Start of the code point that ends just before `end` (text is valid UTF-8, end > 0).
std::size_t previous_start(std::string_view text, std::size_t end) noexcept {
    std::size_t i = end - 1;
    while (i > 0 && is_continuation(static_cast<Byte>(text[i]))) --i;
    return i;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const Byte*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        // Most lines are ASCII: skip eight such bytes at a time.
        while (end - p >= 8) {
            std::uint64_t word;
            std::copy_n(p, 8, reinterpret_cast<Byte*>(&word));
            if (word & 0x8080808080808080ULL) break;
            p += 8;
        }
        if (p == end) break;
        const Byte b0 = *p;
        if (b0 < 0x80) {
            ++p;
            continue;
        }
        std::size_t n;
        Byte lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b0 >= 0xC2 && b0 <= 0xDF)
            n = 2;
        else if (b0 == 0xE0) {
            n = 3;
            lo = 0xA0;
        } else if (b0 == 0xED) {
            n = 3;
            hi = 0x9F;
        }  // no UTF-16 surrogates
        else if (b0 >= 0xE1 && b0 <= 0xEF)
            n = 3;
        else if (b0 == 0xF0) {
            n = 4;
            lo = 0x90;
        } else if (b0 >= 0xF1 && b0 <= 0xF3)
            n = 4;
        else if (b0 == 0xF4) {
            n = 4;
            hi = 0x8F;
        }  // nothing above U+10FFFF
        else
            return false;
        if (static_cast<std::size_t>(end - p) < n) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (std::size_t k = 2; k < n; ++k)
            if (!is_continuation(p[k])) return false;
        p += n;
    }
    return true;
}

std::string_view trim_white_space(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [c, n] = decode_at(text, begin);
        if (!is_white_space(c)) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t start = previous_start(text, end);
        if (!is_white_space(decode_at(text, start).first)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace sdk::control
