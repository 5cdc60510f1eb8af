#include "sdk/values/quoted.hpp"

#include <cstdint>

#include "text/unicode_table.hpp"

namespace sdk {
namespace {

// Decodes one code point at s[i], advancing i. Strings from Python and from the JSON reader are
// valid UTF-8; anything else decodes as U+FFFD per byte so that printing never fails.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t c = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    i += len;
    return c;
}

void append_hex_escape(std::string& out, char32_t c) {
    static constexpr char digits[] = "0123456789abcdef";
    char buf[8];
    int n = 0;
    do {
        buf[n++] = digits[c & 0xF];
        c >>= 4;
    } while (c);
    out += "\\u{";
    while (n) out += buf[--n];
    out += '}';
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t start = i;
        char32_t c = next_code_point(s, i);
        switch (c) {
        case '\t':
            out += "\\t";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '"':
            out += "\\\"";
            continue;
        case 0:
            out += "\\0";
            continue;
        default:
            break;
        }
        if (c >= 0x20 && c < 0x7F)
            out += static_cast<char>(c);
        else if (text::printed_escaped(c))
            append_hex_escape(out, c);
        else if (c == 0xFFFD && (i - start) != 3)
            out += "\xEF\xBF\xBD";  // an undecodable byte
        else
            out.append(s.substr(start, i - start));
    }
    out += '"';
}

std::string quoted(std::string_view s) {
    std::string out;
    append_quoted(out, s);
    return out;
}

void append_quoted_list(std::string& out, const std::vector<std::string>& items) {
    out += '[';
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (k) out += ", ";
        append_quoted(out, items[k]);
    }
    out += ']';
}

}  // namespace sdk
