#pragma once
// The Unicode properties that printed forms need, from a generated range table
// (scripts/gen_unicode_table.py writes unicode_table.cpp).

namespace text {

// True for a code point that a printed form writes as \u{...}: one that extends the preceding
// grapheme, or is not printable (control, format, surrogate, private use, unassigned, a separator
// other than U+0020).
bool printed_escaped(char32_t c) noexcept;

// The Unicode version the table was generated from.
const char* unicode_table_version() noexcept;

}  // namespace text
