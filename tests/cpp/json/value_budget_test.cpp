// The value budget: a document of 1,048,576 values reads, one more fails where that value begins, on both paths
// and whatever the shape; and what a tree holds is counted as it is built, alike on both paths.
#include <gtest/gtest.h>

#include <string>

#include "json/parse.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"

#include "read_paths.hpp"

namespace {

using read_paths::describe;

// An array of `count` zeros: count + 1 values.
std::string zeros(std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text += i ? ",0" : "0";
    return text + "]";
}

// The budget itself, at its boundary: a long text of small values reads up to it and fails beyond it, where the value
// beyond it begins. (The shapes below hold the paths to each other, against a budget small enough for many cases.)
TEST(JsonValueBudgetBoundary, HoldsWhateverTheLength) {
    ASSERT_EQ(json::value_budget, 1'048'576u);
    const std::size_t budget = json::value_budget;
    json::Reader reader;
    const std::string at = zeros(budget - 1);
    EXPECT_TRUE(reader.fast_parse(at));  // the fast path's bound is exact for an array of numbers
    EXPECT_TRUE(json::parse_buffered_exact(at));

    const std::string over = zeros(budget);
    EXPECT_FALSE(reader.fast_parse(over));
    auto refused = reader.parse(over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "more than 1048576 values at line 1 column " + std::to_string(over.size() - 1));

    // Two nested arrays of half the budget each, and the outer one: one value too many.
    const std::string half = zeros(budget / 2 - 1);
    EXPECT_TRUE(json::parse_exact("[" + half + "," + zeros(budget / 2 - 2) + "]"));
    EXPECT_FALSE(json::parse_exact("[" + half + "," + half + "]"));
}

using JsonValueBudget = read_paths::ReadTest;

TEST_P(JsonValueBudget, ALongTextOfFewValuesReads) {
    // Longer than two bytes a value of the budget, and full of the bytes that separate values, all inside strings.
    const std::string text = R"({"a":")" + std::string(3 * json::value_budget, ',') + R"(","b":[":[",1]})";
    auto value = parse(text);
    ASSERT_TRUE(value) << value.error().text();
    EXPECT_EQ(value->as_object().find("a")->as_string().size(), 3 * json::value_budget);
}

INSTANTIATE_TEST_SUITE_P(Paths, JsonValueBudget, read_paths::all(), read_paths::name);

// Shapes against a budget of 4 values: the fast path accepts only what the exact path reads to the same tree, the
// combined reader gives the exact path's result, and a refusal names the first value beyond the budget.
TEST(JsonValueBudgetShapes, BothPathsAgreeOnEveryShape) {
    constexpr std::size_t kBudget = 4;
    struct Case {
        std::string text;
        std::string error;  // empty: it reads
    };
    auto beyond = [](int column) { return "more than 4 values at line 1 column " + std::to_string(column); };
    const Case cases[] = {
        {"[0,0,0]", ""},
        {"[0,0,0,0]", beyond(8)},
        {" [ 1 , 2 , 3 , 4 ] ", beyond(16)},
        {"[[[[]]]]", ""},
        {"[[[[[]]]]]", beyond(5)},
        {R"({"a":1,"b":[2]})", ""},
        {R"({"a":1,"b":[2,3]})", beyond(15)},
        {R"({"a":1,"a":2,"a":3})", ""},
        {R"({"a":1,"a":2,"a":3,"a":4})", beyond(24)},  // a repeated key's values count, though the generic tree
                                                       // keeps only the last
        {R"(["a,b:c[",  "d"])", ""},
        {R"([{"k\"e,y":"v"},"x",null])", beyond(21)},
        {R"({"k":{"l":{"m":{}}}})", ""},
        {R"({"k":{"l":{"m":{"n":true}}}})", beyond(21)},
        {R"([true,false,null,"\"]"])", beyond(18)},
        {"[0,0,0,0,0", beyond(8)},  // beyond the budget before the text ends
        {"[0,,0,0,0,0]",
         "syntax error while parsing value - unexpected ','; expected '[', '{', or a literal at line 1 "
         "column 4"},  // an error before the budget is reached
    };
    json::Reader reader(kBudget);
    for (const Case& c : cases) {
        json::Tally tally;
        const auto exact = json::parse_exact(c.text, &tally, kBudget);
        const auto exact_buffered = json::parse_buffered_exact(c.text, nullptr, kBudget);
        if (c.error.empty()) {
            EXPECT_TRUE(exact) << c.text << ": " << exact.error().text();
        } else {
            EXPECT_EQ(describe(exact), "error: " + c.error);
            if (c.error.starts_with("more than")) {
                EXPECT_EQ(tally.values, kBudget) << c.text;
            }
        }
        EXPECT_EQ(exact_buffered ? "value: " + json::to_string(exact_buffered->to_value()) : describe(exact_buffered),
                  describe(exact))
            << c.text;
        if (auto fast = reader.fast_parse(c.text)) {
            EXPECT_EQ("value: " + json::to_string(*fast), describe(exact));
        }
        if (auto fast = reader.fast_parse_buffered(c.text)) {
            EXPECT_EQ("value: " + json::to_string(*fast), describe(exact_buffered));
        }
        if (reader.fast_parse_view(c.text)) {
            EXPECT_TRUE(exact) << c.text;
        }
        EXPECT_EQ(describe(reader.parse(c.text)), describe(exact)) << c.text;
        EXPECT_EQ(describe(reader.parse_buffered(c.text)), describe(exact_buffered)) << c.text;
    }
}

// What a tree holds: values (containers included), keys, and the bytes of strings and keys, by every way of reading.
TEST(JsonTally, CountsWhatTheTreeHolds) {
    const std::string text = R"({"a":"xyz","bb":[1,"a string longer than the small-string room",null,{}]})";
    const json::Tally expected{.values = 7, .keys = 2, .text = 1 + 3 + 2 + 42};
    auto same = [&](const json::Tally& tally, const char* how) {
        EXPECT_EQ(tally.values, expected.values) << how;
        EXPECT_EQ(tally.keys, expected.keys) << how;
        EXPECT_EQ(tally.text, expected.text) << how;
    };
    json::Tally tally;
    ASSERT_TRUE(json::parse_exact(text, &tally));
    same(tally, "exact");
    ASSERT_TRUE(json::parse_buffered_exact(text, &tally));
    same(tally, "exact buffered");
    json::Reader reader;
    ASSERT_TRUE(reader.fast_parse(text));
    same(reader.tally(), "fast");
    ASSERT_TRUE(reader.fast_parse_buffered(text));
    same(reader.tally(), "fast buffered");
    ASSERT_TRUE(reader.fast_parse_members(text));
    same(reader.tally(), "members");
    ASSERT_TRUE(reader.parse(text + " x").error().text().starts_with("syntax error"));
    EXPECT_EQ(reader.tally().values, expected.values);  // the exact path, as far as it read
    EXPECT_EQ(expected.bytes(), 7 * sizeof(json::Value) + 2 * sizeof(std::string) + 48);
}

}  // namespace
