// Strings: the writer's escaping, and what the reader accepts as a string.
#include <gtest/gtest.h>

#include <string>

#include "json/parse.hpp"
#include "json/write.hpp"

#include "read_paths.hpp"

namespace {

using JsonStrings = read_paths::ReadTest;

using namespace std::string_literals;

TEST_P(JsonStrings, WriterEscapesOnlyQuoteBackslashAndControls) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"\x01\x0b\x1f", R"("\u0001\u000b\u001f")"},
        {"nul:\0!"s, R"("nul:\u0000!")"},
        // Not escaped: solidus, DEL, non-ASCII (written as UTF-8), U+2028.
        {"a/b", R"("a/b")"},
        {"\x7f", "\"\x7f\""},
        {"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80\""},
    };
    for (const Case& c : cases) {
        std::string out;
        json::write_string(out, c.in);
        EXPECT_EQ(out, c.out);
        // And back: reading the written form gives the original bytes.
        auto back = parse(out);
        EXPECT_TRUE(back) << back.error().text();
        if (!back) continue;
        EXPECT_EQ(back->as_string(), c.in);
    }
}

TEST_P(JsonStrings, ReaderDecodesEscapes) {
    struct Case {
        const char* text;
        std::string value;
    };
    const Case cases[] = {
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0000")", "\0"s},  // strings carry their length
        {R"("a\u0000b")", "a\0b"s},
        {R"("\u00e9\u00E9")", "\xc3\xa9\xc3\xa9"},
        {R"("\u20ac")", "\xe2\x82\xac"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},  // a surrogate pair is one character
        {"\"\xf0\x9f\x98\x80\"", "\xf0\x9f\x98\x80"},
    };
    for (const Case& c : cases) {
        auto value = parse(c.text);
        EXPECT_TRUE(value) << c.text << ": " << value.error().text();
        if (!value) continue;
        EXPECT_EQ(value->as_string(), c.value) << c.text;
    }
}

TEST_P(JsonStrings, ReaderRefusesBadStrings) {
    const std::string cases[] = {
        R"("\ud800")",        // lone high surrogate
        R"("\udc00")",        // lone low surrogate
        R"("\ud800\u0041")",  // high surrogate followed by a non-surrogate
        R"("\ud800x")",
        R"("\x")",               // unknown escape
        R"("\u12")",             // short \u
        "\"a\nb\"",              // raw control character
        "\"\0\""s,               // raw NUL
        "\"\xff\"",              // invalid UTF-8 byte
        "\"\xc3\"",              // truncated sequence
        "\"\xc0\xaf\"",          // overlong encoding of '/'
        "\"\xed\xa0\x80\"",      // a surrogate encoded as UTF-8
        "\"\xf4\x90\x80\x80\"",  // above U+10FFFF
        R"("unterminated)",
    };
    for (const std::string& text : cases) {
        EXPECT_FALSE(parse(text)) << text;
        EXPECT_FALSE(parse_buffered(text)) << text;
    }
    // Keys are strings too.
    EXPECT_FALSE(parse("{\"\xff\":1}"));
    EXPECT_FALSE(parse(R"({"\udc00":1})"));
}

INSTANTIATE_TEST_SUITE_P(Paths, JsonStrings, read_paths::all(), read_paths::name);

}  // namespace
