// A read-only view of one node of the text a json::Reader's fast path read last, for readers that take what they
// need straight from the parsed text instead of building a tree of it first.
//
// A view is valid until its reader's next call. The text behind it has passed every check of the fast path
// except the nesting budget, which only the tree builders apply: a reader of views takes a shape it knows and
// leaves everything else to them.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "json/value.hpp"

namespace json {

class View {
public:
    // The kinds of Value: an integer of 0 and above is UInt, a negative one NegInt.
    Kind kind() const noexcept;
    bool is_string() const noexcept;
    bool is_object() const noexcept;

    // The kind must be String: its text, unescaped.
    std::string_view as_string() const noexcept;

    // The kind must be Object. When its members are exactly one of each of `names` (unescaped, in any order),
    // their values in the order of `names`; nullopt otherwise: a name missing or given twice, or another name.
    template <std::size_t N>
        requires(N <= 32)
    std::optional<std::array<View, N>> exact_members(const std::array<std::string_view, N>& names) const noexcept {
        std::array<View, N> values;
        if (!exact_members(names.data(), values.data(), N)) return std::nullopt;
        return values;
    }

private:
    friend struct ViewAccess;
    bool exact_members(const std::string_view* names, View* values, std::size_t count) const noexcept;

    // The parser's handle of the node (its document and a place in it), kept opaque so that only the reader's own
    // file sees the parser.
    struct Handle {
        const void* document = nullptr;
        std::size_t place = 0;
    };
    Handle node_;
};

}  // namespace json
