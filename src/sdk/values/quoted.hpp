#pragma once
// The printed forms shared by every __repr__ of the module: quoted strings, lists of them, flags.
#include <string>
#include <string_view>
#include <vector>

namespace sdk {

// Appends s between double quotes: \t \r \n \\ \" and \0 escaped; a character that extends the
// preceding grapheme or is not printable (control, format, surrogate, private use, unassigned,
// separators other than the space) as \u{hex}; everything else unchanged.
void append_quoted(std::string& out, std::string_view s);
std::string quoted(std::string_view s);

// "[" + quoted items joined by ", " + "]"
void append_quoted_list(std::string& out, const std::vector<std::string>& items);

inline const char* flag(bool b) noexcept { return b ? "true" : "false"; }

}  // namespace sdk
