/*
 * Writes the debug form of a string: ASCII goes through a fixed set of escapes, and bytes from
 * 0x80 up are either copied as they are or decoded into code points that are copied, written as
 * hex escapes or replaced by U+FFFD.
 */
#include "text/quoted.hpp"

#include "text/unicode_table.hpp"
#include "text/utf8.hpp"

namespace text {
namespace {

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

void append_ascii(std::string& out, char c) {
    switch (c) {
    case '\t':
        out += "\\t";
        break;
    case '\r':
        out += "\\r";
        break;
    case '\n':
        out += "\\n";
        break;
    case '\\':
        out += "\\\\";
        break;
    case '"':
        out += "\\\"";
        break;
    case '\0':
        out += "\\0";
        break;
    default:
        // Only bytes below 0x80 reach here, so this comparison holds whether char is signed or
        // not.
        if (c < 0x20 || c == 0x7F)
            append_hex_escape(out, static_cast<char32_t>(c));
        else
            out += c;
    }
}

}  // namespace

void append_quoted(std::string& out, std::string_view s, Escape escape) {
    // Room for the case with no escapes plus the two quotes.
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            append_ascii(out, s[i]);
            ++i;
            continue;
        }
        // Copied one byte at a time, a multibyte sequence or an invalid byte passes through
        // unchanged.
        if (escape == Escape::AsciiControls) {
            out += s[i];
            ++i;
            continue;
        }
        // An invalid byte decodes with length 1, so each bad byte becomes one U+FFFD and decoding
        // resumes at the next byte.
        const CodePoint c = decode_front(s.substr(i));
        if (!c.valid)
            out += "\xEF\xBF\xBD";
        else if (printed_escaped(c.value))
            append_hex_escape(out, c.value);
        else
            out.append(s.substr(i, c.length));
        i += c.length;
    }
    out += '"';
}

std::string quoted(std::string_view s, Escape escape) {
    std::string out;
    append_quoted(out, s, escape);
    return out;
}

}  // namespace text
