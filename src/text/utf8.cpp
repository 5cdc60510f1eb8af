#include "text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace text {
namespace {

using Byte = unsigned char;

constexpr CodePoint not_utf8{0xFFFD, 1, false};

}  // namespace

CodePoint decode_front(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const Byte*>(bytes.data());
    const Byte b0 = p[0];
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t length;
    Byte lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no UTF-16 surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) lo = 0x90;  // no overlong forms
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return not_utf8;
    }
    if (bytes.size() < length || p[1] < lo || p[1] > hi) return not_utf8;
    char32_t c = b0 & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((p[k] & 0xC0) != 0x80) return not_utf8;
        c = (c << 6) | (p[k] & 0x3F);
    }
    return {c, length, true};
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Lines are mostly ASCII: skip eight such bytes at a time.
        if (bytes.size() - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const CodePoint c = decode_front(bytes.substr(i));
        if (!c.valid) return false;
        i += c.length;
    }
    return true;
}

std::string_view first_code_points(std::string_view text, std::size_t n) noexcept {
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < n; ++count) i += decode_front(text.substr(i)).length;
    return text.substr(0, i);
}

}  // namespace text
