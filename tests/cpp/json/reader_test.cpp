// Whole-document rules of the reader: one value, surrounded only by JSON whitespace; error positions.
#include <gtest/gtest.h>

#include <string>

#include "json/json.hpp"

#include "read_paths.hpp"

namespace {

using JsonReader = read_paths::ReadTest;

// Each case pairs an input with the compact form the writer gives back, so surrounding space, tab,
// CR and LF must vanish, e.g. " \t\r\n true \r\n" is written as "true".
TEST_P(JsonReader, AcceptsOneValueWithSurroundingWhitespace) {
    struct Case {
        const char* text;
        const char* written;
    };
    const Case cases[] = {
        {"null", "null"},     {" \t\r\n true \r\n", "true"},
        {"false\r", "false"}, {R"(  {"a" : [ 1 , 2 ] , "b" : { } }  )", R"({"a":[1,2],"b":{}})"},
        {"[]", "[]"},         {R"("x")", R"("x")"},
    };
    for (const Case& c : cases) {
        auto value = parse(c.text);
        EXPECT_TRUE(value) << c.text << ": " << value.error().text();
        // Skips the dereference after a failed parse, so that case reports its error text once
        // instead of reading an empty result.
        if (!value) continue;
        // The object case shows that whitespace inside the value goes too: "[ 1 , 2 ]" is written
        // as "[1,2]" and "{ }" as "{}".
        EXPECT_EQ(json::to_string(*value), c.written);
    }
}

TEST_P(JsonReader, RefusesAnythingElse) {
    const std::string cases[] = {
        "",
        "   ",
        "{} {}",
        "1 2",
        "[1,2]x",
        "{}\n{}",
        "[1,]",
        "{\"a\":1,}",
        "{'a':1}",
        "{a:1}",
        "[1 2]",
        "// c\n1",
        "/* c */ 1",
        "tru",
        "nul",
        "[",
        "{\"a\"}",
        "\xEF\xBB\xBF{}",       // a byte order mark is not whitespace
        "\f1",                  // nor is form feed
        std::string("1\0", 2),  // the lexer's end-of-input marker must not end the text early
        std::string("{}\0{\"a\":1}", 10),
        std::string("[1,\0 2]", 7),
        std::string("\0", 1),
    };
    // Both reading paths must refuse every text. The texts with a NUL are built with an explicit
    // length, so the bytes after the NUL stay in the string.
    for (const std::string& text : cases) {
        EXPECT_FALSE(parse(text)) << text;
        EXPECT_FALSE(parse_buffered(text)) << text;
    }
}

TEST_P(JsonReader, ErrorsNameLineAndColumn) {
    struct Case {
        const char* text;
        std::size_t line;
        std::size_t column;
    };
    const Case cases[] = {
        {"[1,x]", 1, 4},
        {"{\n  \"a\": 1,\n  \"b\": ?\n}", 3, 8},
        {"[1]  x", 1, 6},
    };
    for (const Case& c : cases) {
        auto value = parse(c.text);
        EXPECT_FALSE(value) << c.text;
        if (value) continue;
        EXPECT_EQ(value.error().line, c.line) << c.text << ": " << value.error().text();
        EXPECT_EQ(value.error().column, c.column) << c.text << ": " << value.error().text();
        const std::string text = value.error().text();
        // The readable text must name the same position in the form " at line L column C" and must
        // not contain "json.exception".
        EXPECT_NE(text.find(" at line " + std::to_string(c.line) + " column " + std::to_string(c.column)),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("json.exception"), std::string::npos) << text;
    }
}

// The inputs are a stray byte inside a string, a truncated two-byte sequence inside an array, a
// truncated three-byte sequence outside any string, and a well-formed four-byte sequence standing
// unquoted where a value belongs.
TEST_P(JsonReader, ErrorTextIsAsciiEvenForInvalidUtf8) {
    // The text may end up in a log line or an exception message, which must be valid text.
    for (const char* text : {"\"ab\xff\"", "[\"\xc3\"]", "\xe2\x82", "{\"k\":\xf0\x9f\x98\x80}"}) {
        auto value = parse(text);
        EXPECT_FALSE(value) << text;
        if (value) continue;
        // Every byte of the error text must be below 0x80, so offending input bytes cannot be
        // echoed raw.
        for (char c : value.error().text()) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << value.error().text();
    }
}

TEST_P(JsonReader, AgentLineRoundTrip) {
    const std::string line =
        R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-1","update":)"
        R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hello, \"world\"\n"}}}})";
    // Writing back must match the line byte for byte. This holds only if object keys keep their
    // input order and the decoded quote and newline are escaped again as \" and \n.
    auto buffered = parse_buffered(line);
    ASSERT_TRUE(buffered) << buffered.error().text();
    EXPECT_EQ(json::to_string(*buffered), line);  // input order kept, escapes restored
    auto value = parse(line);
    ASSERT_TRUE(value);
    // Each find is dereferenced unchecked, so every key on the way must be present.
    EXPECT_EQ(value->find("params")->find("update")->find("content")->find("text")->as_string(), "Hello, \"world\"\n");
}

// Runs every test above once for each path that read_paths::all() yields, naming each instance
// with read_paths::name.
INSTANTIATE_TEST_SUITE_P(Paths, JsonReader, read_paths::all(), read_paths::name);

}  // namespace
