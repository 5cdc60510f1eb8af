/*
 * Writes a json::Value or json::Buffered tree as compact JSON, appending to a caller's string. One
 * template, write_node, walks any node type that offers kind() and the as_* accessors. It recurses
 * through write_array and write_object and hands scalars to write_uint, write_int, write_float and
 * write_string. Objects come out in the order their members iterate, so the node type decides key
 * order. Floats are rebuilt from to_chars' scientific output into plain or exponent notation.
 */
#include "json/write.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "json/buffered.hpp"
#include "json/value.hpp"

namespace json {

namespace {

// Float layout: plain notation for decimal exponents in [kPlainMinExponent, kPlainMaxExponent),
// that is magnitudes from 1e-5 up to (not including) 1e16; exponent notation outside.
constexpr int kPlainMinExponent = -5;
constexpr int kPlainMaxExponent = 16;

// For each byte: 0 = copy unchanged, otherwise the character after the backslash ('u' for \u00XX).
constexpr std::array<char, 256> kEscape = [] {
    std::array<char, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = 'u';
    table['\b'] = 'b';
    table['\t'] = 't';
    table['\n'] = 'n';
    table['\f'] = 'f';
    table['\r'] = 'r';
    table['"'] = '"';
    table['\\'] = '\\';
    return table;
}();

template <class Node>
void write_node(std::string& out, const Node& node);

template <class Node>
void write_array(std::string& out, const std::vector<Node>& items) {
    out.push_back('[');
    bool first = true;
    for (const Node& item : items) {
        if (!first) out.push_back(',');
        first = false;
        write_node(out, item);
    }
    out.push_back(']');
}

// Members only needs iteration over elements with key and value, so both an Object's sorted
// members and a Buffered's input-order members fit.
template <class Members>
void write_object(std::string& out, const Members& members) {
    out.push_back('{');
    bool first = true;
    for (const auto& m : members) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, m.key);
        out.push_back(':');
        write_node(out, m.value);
    }
    out.push_back('}');
}

template <class Node>
void write_node(std::string& out, const Node& node) {
    // Each Kind has a case that returns; a kind without a case would append nothing.
    switch (node.kind()) {
    case Kind::Null:
        out.append("null");
        return;
    case Kind::Bool:
        out.append(node.as_bool() ? "true" : "false");
        return;
    case Kind::UInt:
        write_uint(out, node.as_uint());
        return;
    case Kind::NegInt:
        write_int(out, node.as_negint());
        return;
    case Kind::Float:
        write_float(out, node.as_float());
        return;
    case Kind::String:
        write_string(out, node.as_string());
        return;
    case Kind::Array:
        write_array(out, node.as_array());
        return;
    case Kind::Object:
        write_object(out, node.as_object());
        return;
    }
}

}  // namespace

void write(std::string& out, const Value& value) { write_node(out, value); }
void write(std::string& out, const Buffered& value) { write_node(out, value); }

std::string to_string(const Value& value) {
    std::string out;
    write(out, value);
    return out;
}

std::string to_string(const Buffered& value) {
    std::string out;
    write(out, value);
    return out;
}

void write_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    // Bytes that need no escape are copied in runs: run marks the first unwritten byte, and each
    // escaped byte first flushes run..p, then moves run past itself. For "a\nb", "a" is flushed,
    // "\\n" is appended, and "b" goes out after the loop.
    const char* run = text.data();
    const char* end = text.data() + text.size();
    for (const char* p = run; p != end; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const char escape = kEscape[c];
        if (escape == 0) continue;
        out.append(run, p);
        run = p + 1;
        if (escape == 'u') {
            const char seq[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(seq, sizeof seq);
        } else {
            const char seq[2] = {'\\', escape};
            out.append(seq, sizeof seq);
        }
    }
    out.append(run, end);
    out.push_back('"');
}

void write_float(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    // The shortest round-trip digits, in scientific form: [-]d[.ddd]e(+|-)XX.
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    (void)ec;  // 32 bytes always suffice for a double
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));

    // The sign is written at once and dropped, so parsing below sees only "d[.ddd]e±XX"; -0.0
    // arrives as "-0e+00" and ends as "-0.0".
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const std::size_t e_pos = sci.find('e');
    int exponent = 0;
    const char* exp_first = sci.data() + e_pos + 1;
    if (*exp_first == '+') ++exp_first;  // from_chars takes a minus sign only
    std::from_chars(exp_first, sci.data() + sci.size(), exponent);
    char digits[20];
    std::size_t n = 0;
    // Collects the significant digits without the point; a shortest round-trip double has at most
    // 17, so 20 bytes suffice.
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits[n++] = c;
    }

    // Outside [-5, 16), 2.5e-7 becomes "2.5e-7" and 1e16 becomes "1e16"; the exponent loses its
    // "+" and leading zeros.
    if (exponent < kPlainMinExponent || exponent >= kPlainMaxExponent) {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits + 1, n - 1);
        }
        out.push_back('e');
        write_int(out, exponent);
        return;
    }
    // For exponents -1 to -5: 0.25 (digits 25, exponent -1) becomes "0." plus no padding plus
    // "25", and 1e-5 becomes "0.0000" then "1".
    if (exponent < 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits, n);
        return;
    }
    // For 1234.5 (digits 12345, exponent 3), the digits split as "1234" "." "5"; 100 (digits 1,
    // exponent 2) pads to "100" and gets ".0".
    const std::size_t int_digits = static_cast<std::size_t>(exponent) + 1;
    if (n <= int_digits) {
        out.append(digits, n);
        out.append(int_digits - n, '0');
        out.append(".0");
    } else {
        out.append(digits, int_digits);
        out.push_back('.');
        out.append(digits + int_digits, n - int_digits);
    }
}

void write_uint(std::string& out, std::uint64_t value) {
    // 20 bytes hold the longest uint64, 18446744073709551615.
    char buf[20];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    out.append(buf, end);
}

void write_int(std::string& out, std::int64_t value) {
    // 20 bytes hold INT64_MIN, "-9223372036854775808", sign included.
    char buf[20];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    out.append(buf, end);
}

}  // namespace json
