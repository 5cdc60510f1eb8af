#include "acp/identifier.hpp"

namespace acp {

std::string quoted(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (const char ch : s) {
        const auto b = static_cast<unsigned char>(ch);
        switch (ch) {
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
            if (b < 0x20 || b == 0x7f) {
                out += "\\u{";
                if (b >= 0x10) out.push_back(hex[b >> 4]);
                out.push_back(hex[b & 0xf]);
                out.push_back('}');
            } else {
                out.push_back(ch);
            }
        }
    }
    out.push_back('"');
    return out;
}

bool read_identifier_text(Node n, std::string& out, Ctx& c) { return Codec<std::string>::read(n, out, c); }

}  // namespace acp
