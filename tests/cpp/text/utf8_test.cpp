/*
 * Table-driven tests of the UTF-8 helpers and the white-space trimmer: each test lists inputs with
 * expected results and loops over them, streaming the input into any failure message. Validation
 * must refuse truncated, overlong, surrogate and out-of-range sequences. Decoding yields one code
 * point or one refused byte. Prefix-taking stops only between sequences. Trimming removes Unicode
 * White_Space at both ends and nothing else.
 */
#include <gtest/gtest.h>

#include <string>

#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace text {
namespace {

TEST(Utf8, AcceptsWellFormedAndRefusesMalformedSequences) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    // The std::string(..., 10) form keeps the NUL and the bytes after it, which a plain literal
    // would drop, so the validator is shown to accept U+0000 mid-string.
    const Case cases[] = {
        {"plain ascii that is longer than eight bytes", true},
        {"\xc3\xa9", true},           // é
        {"\xe2\x82\xac", true},       // €
        {"\xf0\x9f\x98\x80", true},   // emoji
        {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
        {"\xc3", false},              // truncated
        {"abcdefgh\xc3", false},      // truncated after the fast path
        {"\xc0\xaf", false},          // overlong
        {"\xe0\x80\xaf", false},      // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xff", false},
        {"\x80", false},
        {std::string("nul\0inside", 10), true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, DecodesOneCodePointOrOneByteThatIsNot) {
    struct Case {
        std::string bytes;
        CodePoint expected;
    };
    // Every malformed case reports value 0xFFFD, length 1 and valid false, so a caller steps one
    // byte and resynchronises; the real U+FFFD case shows that only the flag tells them apart.
    const Case cases[] = {
        {"a", {U'a', 1, true}},
        {std::string("\0x", 2), {0, 1, true}},
        {"\xc3\xa9z", {0xE9, 2, true}},
        {"\xe2\x82\xac", {0x20AC, 3, true}},
        {"\xef\xbf\xbd", {0xFFFD, 3, true}},  // a real U+FFFD is valid
        {"\xf0\x9f\x98\x80", {0x1F600, 4, true}},
        {"\xf4\x8f\xbf\xbf", {0x10FFFF, 4, true}},
        {"\xc3", {0xFFFD, 1, false}},              // cut short
        {"\xe2\x82z", {0xFFFD, 1, false}},         // not a continuation byte
        {"\xc0\x80", {0xFFFD, 1, false}},          // overlong NUL
        {"\xf0\x8f\xbf\xbf", {0xFFFD, 1, false}},  // overlong
        {"\xed\xa0\x80", {0xFFFD, 1, false}},      // surrogate
        {"\xf4\x90\x80\x80", {0xFFFD, 1, false}},  // above U+10FFFF
        {"\xf8\x88\x80\x80\x80", {0xFFFD, 1, false}},
        {"\x80\x80", {0xFFFD, 1, false}},  // stray continuation byte
    };
    for (const auto& c : cases) {
        const CodePoint got = decode_front(c.bytes);
        EXPECT_EQ(got.value, c.expected.value) << c.bytes;
        EXPECT_EQ(got.length, c.expected.length) << c.bytes;
        EXPECT_EQ(got.valid, c.expected.valid) << c.bytes;
    }
}

TEST(Utf8, FirstCodePointsNeverCutsASequence) {
    struct Case {
        std::string text;
        std::size_t n;
        std::string expected;
    };
    // n counts code points, not bytes: in the fourth case three code points take 2+3+4 = 9 bytes
    // and the '!' is left out; an n above the count returns the whole text.
    const Case cases[] = {
        {"abc", 2, "ab"},
        {"abc", 10, "abc"},
        {"", 3, ""},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80!", 3, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"\xf0\x9f\x98\x80", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(first_code_points(c.text, c.n), c.expected) << c.text;
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // The last case surrounds one letter with 100000 spaces and 100000 tabs, exercising long runs
    // at both ends; its failure message prints only the first 40 bytes.
    const Case cases[] = {
        {" \t{\"a\": 1}\r", "{\"a\": 1}"},
        {"\xe3\x80\x80x\xc2\xa0", "x"},            // ideographic space, no-break space
        {"\xe2\x80\xa8 a b \xe2\x80\x89", "a b"},  // line separator, thin space
        {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},        // zero width space is not White_Space
        {" \n\x0b\x0c\r\xc2\x85", ""},
        {"\xc3\xa9", "\xc3\xa9"},
        {" \xc2\xa0\t\xe3\x80\x80x\xe3\x80\x80 \xc2\xa0\n", "x"},  // ASCII and wider white space mixed
        {"\x08x\x0e", "\x08x\x0e"},                                // the controls around tab ... carriage return
        {"\x1f \x7f", "\x1f \x7f"},
        {std::string(100000, ' ') + "x" + std::string(100000, '\t'), "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.expected) << c.text.substr(0, 40);
}

}  // namespace
}  // namespace text
