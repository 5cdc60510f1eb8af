#include "text/white_space.hpp"

#include <algorithm>
#include <array>

#include "text/utf8.hpp"

namespace text {
namespace {

// The code points of the Unicode White_Space property (stable since Unicode 6.3).
constexpr std::array<char32_t, 25> white_space = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

bool is_white_space(char32_t c) noexcept { return std::binary_search(white_space.begin(), white_space.end(), c); }

// The ASCII ones: tab, line feed, vertical tab, form feed, carriage return, space.
bool is_ascii_white_space(unsigned char byte) noexcept { return byte == 0x20 || (byte >= 0x09 && byte <= 0x0D); }

// Start of the code point that ends just before `end` (text is valid UTF-8, end > 0).
std::size_t previous_start(std::string_view text, std::size_t end) noexcept {
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
    return i;
}

}  // namespace

// An ASCII byte is a code point of its own: it is told at once, without decoding, so that a line padded with white
// space (a peer may pad without end) is trimmed at the cost of a compare per byte.
std::string_view trim_white_space(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto byte = static_cast<unsigned char>(text[begin]);
        if (byte < 0x80) {
            if (!is_ascii_white_space(byte)) break;
            ++begin;
            continue;
        }
        const CodePoint c = decode_front(text.substr(begin));
        if (!is_white_space(c.value)) break;
        begin += c.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const auto byte = static_cast<unsigned char>(text[end - 1]);
        if (byte < 0x80) {
            if (!is_ascii_white_space(byte)) break;
            --end;
            continue;
        }
        const std::size_t start = previous_start(text, end);
        if (!is_white_space(decode_front(text.substr(start, end - start)).value)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace text
