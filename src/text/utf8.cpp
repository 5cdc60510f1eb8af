#include "text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace text {
namespace {

using Byte = unsigned char;

// The length of the well-formed sequence at p, or 0 when the bytes there are not UTF-8. The one place that
// knows the rules: checking needs only this, decoding adds the value.
std::size_t sequence_length(const Byte* p, const Byte* end) noexcept {
    const Byte b0 = p[0];
    if (b0 < 0x80) return 1;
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
        return 0;
    }
    if (static_cast<std::size_t>(end - p) < length || p[1] < lo || p[1] > hi) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
    }
    return length;
}

}  // namespace

CodePoint decode_front(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const Byte*>(bytes.data());
    const std::size_t length = sequence_length(p, p + bytes.size());
    if (length == 0) return {0xFFFD, 1, false};
    if (length == 1) return {p[0], 1, true};
    char32_t c = p[0] & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (p[k] & 0x3F);
    return {c, length, true};
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const Byte*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        // Lines are mostly ASCII: skip eight such bytes at a time.
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                p += 8;
                continue;
            }
        }
        const std::size_t length = sequence_length(p, end);
        if (length == 0) return false;
        p += length;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const CodePoint c = decode_front(bytes.substr(i));
        if (c.valid)
            out.append(bytes.substr(i, c.length));
        else
            out += "\xEF\xBF\xBD";
        i += c.length;
    }
    return out;
}

std::string_view first_code_points(std::string_view text, std::size_t n) noexcept {
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < n; ++count) i += decode_front(text.substr(i)).length;
    return text.substr(0, i);
}

}  // namespace text
