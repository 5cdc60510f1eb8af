// The nesting budget: 127 containers inside each other read, 128 fail (for any input, never a crash).
#include <gtest/gtest.h>

#include <string>

#include "json/parse.hpp"
#include "json/write.hpp"

#include "read_paths.hpp"

namespace {

using JsonDepth = read_paths::ReadTest;

// `depth` containers, alternating arrays and objects when `mixed`, with a scalar innermost.
std::string nested(std::size_t depth, bool mixed) {
    std::string open, close;
    for (std::size_t i = 0; i < depth; ++i) {
        if (mixed && i % 2 == 1) {
            open += R"({"k":)";
            close = "}" + close;
        } else {
            open += "[";
            close = "]" + close;
        }
    }
    return open + "1" + close;
}

TEST_P(JsonDepth, BudgetBoundaryIsExact) {
    ASSERT_EQ(json::max_depth, 127u);
    for (bool mixed : {false, true}) {
        const std::string deepest = nested(127, mixed);
        auto value = parse(deepest);
        EXPECT_TRUE(value) << value.error().text();
        if (!value) continue;
        EXPECT_EQ(json::to_string(*value), deepest);
        EXPECT_TRUE(parse_buffered(deepest));

        const std::string too_deep = nested(128, mixed);
        auto refused = parse(too_deep);
        EXPECT_FALSE(refused);
        if (refused) continue;
        EXPECT_FALSE(parse_buffered(too_deep));
        // Reported where the 128th container opens.
        std::size_t at = 0, seen = 0;
        for (; at < too_deep.size(); ++at) {
            if ((too_deep[at] == '[' || too_deep[at] == '{') && ++seen == 128) break;
        }
        EXPECT_EQ(refused.error().line, 1u);
        EXPECT_EQ(refused.error().column, at + 1);
    }
    // Empty containers count as levels too.
    EXPECT_TRUE(parse(std::string(127, '[') + std::string(127, ']')));
    EXPECT_FALSE(parse(std::string(128, '[') + std::string(128, ']')));
}

TEST_P(JsonDepth, WideIsNotDeep) {
    // Many siblings at depth 127 stay within the budget; brackets in strings do not count.
    std::string text = std::string(125, '[') + "[\"[[[[{{{\",[],{},[1],\"]]]\"]" + std::string(125, ']');
    auto value = parse(text);
    ASSERT_TRUE(value) << value.error().text();
    // The depth error names the right place even with brackets inside strings before it.
    std::string deep = R"({"s":"[[{{\"[","v":)" + std::string(127, '[') + std::string(127, ']') + "}";
    auto refused = parse(deep);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().column, deep.find("[[[") + 127);
}

TEST_P(JsonDepth, HostileInputsFailWithoutCrashing) {
    // Far beyond the budget, unclosed, or closed but wide open: each is just a parse error.
    for (const std::string& text : {std::string(1'000'000, '['), std::string(500'000, '{'), nested(100'000, true)}) {
        EXPECT_FALSE(parse(text));
        EXPECT_FALSE(parse_buffered(text));
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, JsonDepth, read_paths::all(), read_paths::name);

}  // namespace
