// Reading JSON text. Every input, whoever sent it, goes through here with the same limits:
// containers nest at most `max_depth` deep (so no input can exhaust a stack further up),
// strings must be valid UTF-8 without lone surrogate escapes, numbers must be finite, and
// only JSON whitespace (space, tab, line feed, carriage return) may surround the value (no byte
// order mark, no NUL).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "json/buffered.hpp"
#include "json/value.hpp"

namespace json {

// The nesting budget: an input may open 127 arrays/objects inside each other; opening the
// 128th fails the input. Scalars inside the innermost container do not count.
inline constexpr std::size_t nesting_budget = 128;
inline constexpr std::size_t max_depth = nesting_budget - 1;

struct ParseError {
    std::string message;     // what went wrong, without the position
    std::size_t line = 1;    // counted from 1
    std::size_t column = 1;  // byte column in that line, counted from 1

    // "<message> at line L column C"
    std::string text() const;
};

// Numbers: without fraction or exponent, 0 and above -> UInt, below 0 -> NegInt; with a fraction
// or an exponent, or an integer outside both 64-bit ranges -> Float. A repeated object key keeps
// its last value.
// Reads through this thread's json::Reader (json/reader.hpp): the fast path where it can, the exact
// path otherwise, with the same result either way.
std::expected<Value, ParseError> parse(std::string_view text);

// As `parse`, but objects keep their members in input order, repeated keys included.
std::expected<Buffered, ParseError> parse_buffered(std::string_view text);

// The exact path alone: the reader every error text and position comes from.
std::expected<Value, ParseError> parse_exact(std::string_view text);
std::expected<Buffered, ParseError> parse_buffered_exact(std::string_view text);

}  // namespace json
