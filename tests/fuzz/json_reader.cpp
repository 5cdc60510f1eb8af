// The JSON reader, both trees and both paths: whatever the fast path accepts (from a copy and in place in a
// padded buffer) is exactly the exact path's tree, and the combined reader's result, error texts included, is the
// exact path's; the two trees accept the same texts with the same errors, the ordered tree gives the generic one,
// and whatever is read, written and read again is the same value, written the same way.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "json/parse.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"

namespace {

// The written form tells every difference apart (number kinds, float bits, member order of a buffered tree).
template <class Result>
std::string describe(const Result& result) {
    if (!result) return "error: " + result.error().text();
    return "value: " + json::to_string(*result);
}

template <class Node>
bool same(const std::optional<Node>& fast, const std::expected<Node, json::ParseError>& exact) {
    return exact && *fast == *exact && json::to_string(*fast) == json::to_string(*exact);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static json::Reader reader;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = json::parse(text);
    auto buffered = json::parse_buffered(text);
    const auto exact = json::parse_exact(text);
    const auto exact_buffered = json::parse_buffered_exact(text);
    FUZZ_CHECK(describe(value) == describe(exact));
    FUZZ_CHECK(describe(buffered) == describe(exact_buffered));

    std::vector<char> padded(size + json::read_padding, '"');
    if (size) std::memcpy(padded.data(), data, size);
    const std::string_view in_place(padded.data(), size);
    if (auto fast = reader.fast_parse(text)) FUZZ_CHECK(same(fast, exact));
    if (auto fast = reader.fast_parse(in_place, true)) FUZZ_CHECK(same(fast, exact));
    if (auto fast = reader.fast_parse_buffered(in_place, true)) FUZZ_CHECK(same(fast, exact_buffered));
    if (auto members = reader.fast_parse_members(in_place, true)) {
        // The members of the top-level object, each value generic: the buffered tree's members, values converted.
        FUZZ_CHECK(exact_buffered && exact_buffered->is_object());
        const auto& expected = exact_buffered->as_object();
        FUZZ_CHECK(members->size() == expected.size());
        for (std::size_t i = 0; i < members->size(); ++i) {
            FUZZ_CHECK((*members)[i].key == expected[i].key);
            FUZZ_CHECK(json::to_string((*members)[i].value) == json::to_string(expected[i].value.to_value()));
        }
    }

    if (auto view = reader.fast_parse_view(in_place, true)) {
        // The root's kind as the tree has it (the view does not apply the nesting budget, which the tree may fail).
        if (exact) FUZZ_CHECK(view->kind() == exact->kind());
    }

    FUZZ_CHECK(value.has_value() == buffered.has_value());
    if (!value) {
        FUZZ_CHECK(value.error().text() == buffered.error().text());
        return 0;
    }
    FUZZ_CHECK(buffered->to_value() == *value);

    const std::string written = json::to_string(*value);
    auto again = json::parse(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *value);
    FUZZ_CHECK(json::to_string(*again) == written);

    const std::string written_buffered = json::to_string(*buffered);
    auto buffered_again = json::parse_buffered(written_buffered);
    FUZZ_CHECK(buffered_again.has_value());
    FUZZ_CHECK(*buffered_again == *buffered);
    return 0;
}
