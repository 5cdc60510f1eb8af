#pragma once
// The printed forms shared by every __repr__ of the module: quoted strings, lists of them, flags.
#include <string>
#include <string_view>
#include <vector>

#include "text/quoted.hpp"

namespace sdk {

// s between double quotes, escaped so that what does not print as itself shows as an escape.
inline void append_quoted(std::string& out, std::string_view s) {
    text::append_quoted(out, s, text::Escape::Unprintable);
}
inline std::string quoted(std::string_view s) { return text::quoted(s, text::Escape::Unprintable); }

// "[" + quoted items joined by ", " + "]"
void append_quoted_list(std::string& out, const std::vector<std::string>& items);

inline const char* flag(bool b) noexcept { return b ? "true" : "false"; }

}  // namespace sdk
