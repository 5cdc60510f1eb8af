// A reusable reader: the fast path (a SIMD parser, its buffers kept between inputs) builds our trees when it
// can vouch for them, and the exact path (json/parse.hpp) reads every input it refuses, so the result, error
// texts and positions included, is always exactly the exact path's.
//
// The fast path refuses whatever it cannot prove to read identically: syntax errors of every kind, nesting
// beyond the budget, a long text that may hold more values than their budget, integers beyond 64 bits, floats beyond
// the double range, a byte order mark, a NUL or other text after the value, invalid UTF-8 and lone surrogate escapes.
// Its trees are the exact path's trees: the same number kinds (`-0` is UInt 0), the same floats (both round correctly),
// members in input order for `Buffered`, sorted with the last repeat kept for `Value`.
//
// Not thread-safe: one reader per connection (or per thread); it keeps about as much memory as the largest
// input it has read, up to a limit beyond which it lets go after each read (after a read for views, at its next
// call).
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "json/buffered.hpp"
#include "json/parse.hpp"
#include "json/value.hpp"
#include "json/view.hpp"

namespace json {

// Bytes that must be readable (any contents) after a text passed as padded. A buffer that reserves them lets
// the fast path read the text in place instead of copying it first.
inline constexpr std::size_t read_padding = 64;

class Reader {
public:
    // `values`: the value budget (json/parse.hpp); another one only for tests.
    explicit Reader(std::size_t values = value_budget);
    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept;
    ~Reader();

    // `padded`: `read_padding` bytes after the text may be read (they are never written nor relied on).
    std::expected<Value, ParseError> parse(std::string_view text, bool padded = false);
    std::expected<Buffered, ParseError> parse_buffered(std::string_view text, bool padded = false);

    // The fast path alone: nullopt where it refuses the input. For tests and fuzzing, which compare it with
    // the exact path.
    std::optional<Value> fast_parse(std::string_view text, bool padded = false);
    std::optional<Buffered> fast_parse_buffered(std::string_view text, bool padded = false);

    // The fast path for a reader that takes a top-level object apart itself: its members in input order, repeats
    // kept (as in a Buffered object), each value a generic Value (as `parse` would read it), so that a value kept
    // whole is built once. nullopt where the fast path refuses the input or it is not an object; the whole input
    // is checked either way, the nesting budget counting from the top-level object. The members stay in the
    // reader until its next call (the caller may move them out); their room is reused.
    std::optional<std::span<Member>> fast_parse_members(std::string_view text, bool padded = false);

    // fast_parse_members in two steps, for a reader that may take what it needs from the views alone: the text
    // parsed and its root as a view (json/view.hpp), or nullopt where the fast path refuses the text; then the
    // members of that root, which must be an object, as fast_parse_members gives them.
    std::optional<View> fast_parse_view(std::string_view text, bool padded = false);
    std::optional<std::span<Member>> members_of_root(View root);

    // What the tree last built holds (by the fast path, or by the exact path through parse and parse_buffered; for
    // members, the root object and its members), counted as it was built: for a caller that keeps the tree under a
    // budget of memory.
    const Tally& tally() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// This thread's reader: the one json::parse and json::parse_buffered use, for other readers of single texts.
Reader& thread_reader();

}  // namespace json
