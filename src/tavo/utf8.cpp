/*
 * Checks that bytes are strict UTF-8 by walking them one sequence at a time: the lead byte fixes
 * the length and the allowed range of the second byte, and each later byte must be a continuation
 * byte.
 */
#include "tavo/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tavo::jsonrpc {

bool is_valid_utf8(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        // Agent output is mostly ASCII: skip it eight bytes at a time.
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            // No high bit in the word means eight ASCII bytes; otherwise, and for the last seven
            // bytes or fewer, the check goes byte by byte.
            if ((word & 0x8080808080808080ULL) == 0) {
                p += 8;
                continue;
            }
        }
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t length;
        unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
        // 0xc0 and 0xc1 are left out because they only start overlong forms.
        if (c >= 0xc2 && c <= 0xdf) {
            length = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            length = 3;
            // E0 9F BF, for one, would encode U+07FF in three bytes.
            if (c == 0xe0) lo = 0xa0;
            if (c == 0xed) hi = 0x9f;  // no surrogates
        } else if (c >= 0xf0 && c <= 0xf4) {
            length = 4;
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;
        } else {
            return false;
        }
        // A sequence cut off by the end of the input fails rather than being read past.
        if (static_cast<std::size_t>(end - p) < length) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (std::size_t i = 2; i < length; ++i) {
            if ((p[i] & 0xc0) != 0x80) return false;
        }
        p += length;
    }
    return true;
}

}  // namespace tavo::jsonrpc
