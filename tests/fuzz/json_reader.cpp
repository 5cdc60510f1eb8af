// The JSON reader, both trees and both paths: whatever the fast path accepts (from a copy and in place in a
// padded buffer) is exactly the exact path's tree, and the combined reader's result, error texts included, is the
// exact path's; the two trees accept the same texts with the same errors, the ordered tree gives the generic one,
// and whatever is read, written and read again is the same value, written the same way. Against a value budget small
// enough for a fuzzer's inputs to cross, the paths agree as well, a text fails it exactly when it holds more values
// than that (as the tally counts them), and the failure points at the start of a value.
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
    json::Tally tally;
    const auto exact = json::parse_exact(text, &tally);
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

    // A budget of a few values, crossed by many inputs.
    constexpr std::size_t kSmallBudget = 6;
    static json::Reader small_reader(kSmallBudget);
    const auto small = json::parse_exact(text, nullptr, kSmallBudget);
    FUZZ_CHECK(small.has_value() == (exact.has_value() && tally.values <= kSmallBudget));
    if (!small && small.error().message.starts_with("more than ")) {
        FUZZ_CHECK(!exact || tally.values > kSmallBudget);
        std::size_t offset = 0;  // of the error's line and column
        for (std::size_t line = 1; line < small.error().line; ++line) offset = text.find('\n', offset) + 1;
        offset += small.error().column - 1;
        FUZZ_CHECK(offset < text.size() &&
                   std::string_view("\"[{-0123456789tfn").find(text[offset]) != std::string_view::npos);
    }
    FUZZ_CHECK(describe(small_reader.parse(text)) == describe(small));
    if (auto fast = small_reader.fast_parse(in_place, true)) FUZZ_CHECK(same(fast, small));
    if (auto fast = small_reader.fast_parse_buffered(in_place, true)) {
        FUZZ_CHECK(same(fast, json::parse_buffered_exact(text, nullptr, kSmallBudget)));
    }
    if (small_reader.fast_parse_view(in_place, true)) FUZZ_CHECK(exact && tally.values <= kSmallBudget);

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
