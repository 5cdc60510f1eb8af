// Views of the fast path's parsed text: the kinds the trees would have, exact member sets, and how long a view
// lasts (until the reader's next call, large texts included).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "json/reader.hpp"
#include "json/view.hpp"

namespace {

// The texts include the edges of 64-bit integers (the largest unsigned and the smallest signed),
// negative zero, a fraction, an exponent, an escaped string and surrounding whitespace. The kind
// each view reports must match the tree that json::parse builds from the same text.
TEST(JsonView, KindsAreTheKindsOfTheTree) {
    const char* texts[] = {
        "null", "true",         "0",   "-0", "18446744073709551615", "-1", "-9223372036854775808", "1.5", "1e2",
        "\"\"", "\"a\\u00e9\"", "[1]", "{}", " {\"a\":[]} "};
    // One reader serves every text, so each view is checked before the next call replaces it.
    json::Reader reader;
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        auto tree = json::parse(text);
        ASSERT_TRUE(tree.has_value());
        auto view = reader.fast_parse_view(text);
        ASSERT_TRUE(view.has_value());
        EXPECT_EQ(view->kind(), tree->kind());
        EXPECT_EQ(view->is_string(), tree->is_string());
        EXPECT_EQ(view->is_object(), tree->is_object());
        if (tree->is_string()) {
            EXPECT_EQ(view->as_string(), tree->as_string());
        }
    }
}

// The refused texts are a truncated array, two values, a leading byte order mark, an invalid byte,
// a lone surrogate escape, a number whose exponent is beyond double range, and empty text.
TEST(JsonView, NoneForWhatTheFastPathRefuses) {
    const std::string texts[] = {"[1,",
                                 "1 2",
                                 "\xEF\xBB\xBF"
                                 "1",
                                 "\"\xff\"",
                                 "\"\\ud800\"",
                                 "1e400",
                                 ""};
    json::Reader reader;
    for (const auto& text : texts) EXPECT_FALSE(reader.fast_parse_view(text).has_value()) << text;
}

// exact_members returns values in the order the names are asked for, not the order they appear in
// the text. It returns nothing if a name is missing, repeated, or joined by any other key.
TEST(JsonView, ExactMembersAreOneOfEachNameAndNoOther) {
    struct Case {
        const char* text;
        std::optional<std::vector<std::string>> values;  // of "a" and "b"
    };
    const Case cases[] = {
        {R"({"a":"1","b":"2"})", std::vector<std::string>{"1", "2"}},
        {R"({"b":"2","a":"1"})", std::vector<std::string>{"1", "2"}},
        {R"({"\u0061":"1","b":"2"})", std::vector<std::string>{"1", "2"}},  // keys compare unescaped
        {R"({"a":"1"})", std::nullopt},
        {R"({"a":"1","b":"2","c":"3"})", std::nullopt},
        {R"({"a":"1","a":"2"})", std::nullopt},
        {R"({"a":"1","b":"2","a":"3"})", std::nullopt},
        {R"({"a":"1","c":"2"})", std::nullopt},
        {R"({"A":"1","b":"2"})", std::nullopt},
        {R"({})", std::nullopt},
    };
    json::Reader reader;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto view = reader.fast_parse_view(c.text);
        ASSERT_TRUE(view.has_value());
        // Index 0 is always "a", index 1 always "b". That is why the reversed text still yields
        // {"1", "2"}. Matching is case-sensitive, so "A" does not count.
        auto members = view->exact_members<2>({"a", "b"});
        ASSERT_EQ(members.has_value(), c.values.has_value());
        if (!members) continue;
        EXPECT_EQ((*members)[0].as_string(), (*c.values)[0]);
        EXPECT_EQ((*members)[1].as_string(), (*c.values)[1]);
    }
}

TEST(JsonView, LastsUntilTheMembersAreBuiltAndGivesTheSameMembers) {
    // The large text passes the size beyond which the reader lets its buffers go: not before the members are built.
    for (std::size_t size : {std::size_t{3}, std::size_t{3} << 20}) {
        SCOPED_TRACE(size);
        const std::string text = R"({"b":")" + std::string(size, 'x') + R"(","a":[1,{"c":null}]})";
        json::Reader reader;
        auto view = reader.fast_parse_view(text);
        ASSERT_TRUE(view.has_value());
        auto b = view->exact_members<2>({"a", "b"});
        ASSERT_TRUE(b.has_value());
        // Index 1 is "b", the long string, so its length must equal the size built into the text:
        // 3, or 3 << 20 bytes.
        EXPECT_EQ((*b)[1].as_string().size(), size);
        // members_of_root builds full members from the view.
        auto members = reader.members_of_root(*view);
        ASSERT_TRUE(members.has_value());
        // The members are copied into a vector of their own before the reader is called again,
        // since the view lasts only until that next call.
        std::vector<json::Member> built(members->begin(), members->end());

        // A separate reader builds the members the fast way, leaving the first reader's state
        // untouched for the comparison.
        json::Reader other;
        auto expected = other.fast_parse_members(text);
        ASSERT_TRUE(expected.has_value());
        EXPECT_EQ(built, std::vector<json::Member>(expected->begin(), expected->end()));
        // The reader reads on afterwards.
        EXPECT_EQ(reader.parse("[2]").value(), json::Value(json::Array{2}));
    }
}

TEST(JsonView, MembersOfARootThatIsNoObjectOrTooDeepAreRefused) {
    json::Reader reader;
    // A root that is an array has no members to build.
    auto array = reader.fast_parse_view("[1]");
    ASSERT_TRUE(array.has_value());
    EXPECT_FALSE(reader.members_of_root(*array).has_value());
    // The view itself is not bound by the nesting budget; the members built from it are.
    const std::string deep = R"({"a":)" + std::string(127, '[') + std::string(127, ']') + "}";
    auto root = reader.fast_parse_view(deep);
    ASSERT_TRUE(root.has_value());
    EXPECT_FALSE(reader.members_of_root(*root).has_value());
}

}  // namespace
