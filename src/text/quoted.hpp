#pragma once
// The debug form of a string: between double quotes, with backslash escapes.

#include <string>
#include <string_view>

namespace text {

// Which characters besides the ASCII controls are written as \u{hex}.
enum class Escape {
    // None: bytes from 0x80 up are copied as they are (trace fields and wire identifiers).
    AsciiControls,
    // Every character that extends the preceding grapheme or is not printable (control, format, surrogate,
    // private use, unassigned, a separator other than the space); bytes that are not UTF-8 print as U+FFFD, so
    // the result is always valid UTF-8 (the printed forms of the Python module).
    Unprintable,
};

// Appends s between double quotes: \t \r \n \\ \" and \0 escaped, the other ASCII controls and DEL as \u{hex}
// (lowercase, no leading zeros), and whatever else `escape` names.
void append_quoted(std::string& out, std::string_view s, Escape escape);
std::string quoted(std::string_view s, Escape escape);

}  // namespace text
