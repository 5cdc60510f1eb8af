// Reading JSON text. Every input, whoever sent it, goes through here with the same limits:
// containers nest at most `max_depth` deep (so no input can exhaust a stack further up), a
// document holds at most `value_budget` values (so no input can take more than a bounded tree),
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

// The value budget: a document may hold 1,048,576 values (scalars, arrays and objects, the outermost one included;
// keys are not values); one more fails it. Large documents of real peers are long strings, not millions of values,
// while a text of small values costs some twenty times its length as a tree: the budget bounds a tree's nodes at
// 40 MiB however long its text is.
inline constexpr std::size_t value_budget = std::size_t{1} << 20;

// What a tree holds, counted while it is built: its values, its object keys, and the bytes of its strings and keys.
// What it costs in memory follows from that without a walk over it.
struct Tally {
    std::size_t values = 0;
    std::size_t keys = 0;
    std::size_t text = 0;

    // The memory the tree takes, about: a node per value, a string per key, and their text (a string's own
    // allocation rounds up by a few bytes, and a short one takes none).
    std::size_t bytes() const noexcept { return values * sizeof(Value) + keys * sizeof(std::string) + text; }
};
static_assert(sizeof(Buffered) == sizeof(Value), "a tally prices both trees alike");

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

// The exact path alone: the reader every error text and position comes from. `tally`, when given, receives what
// the tree holds (as far as it was built, on failure). `values`: the value budget (another one only for tests,
// which cannot afford a million values per case).
std::expected<Value, ParseError> parse_exact(std::string_view text, Tally* tally = nullptr,
                                             std::size_t values = value_budget);
std::expected<Buffered, ParseError> parse_buffered_exact(std::string_view text, Tally* tally = nullptr,
                                                         std::size_t values = value_budget);

}  // namespace json
