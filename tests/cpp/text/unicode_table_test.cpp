/*
 * Checks text::printed_escaped against a table of code points, each paired with whether it must
 * print escaped; a failure names the code point in hex.
 */
#include <gtest/gtest.h>

#include "text/unicode_table.hpp"

namespace text {
namespace {

TEST(UnicodeTable, EscapedCodePoints) {
    struct Case {
        char32_t c;
        bool escaped;
    };
    // Neighbouring values such as 0x1F/0x20 and 0x7E/0x7F sit on either side of a boundary.
    const Case cases[] = {
        {0x00, true},   {0x1F, true},   {0x20, false},   {0x7E, false},    {0x7F, true},    {0xA0, true},
        {0xA1, false},  {0xAD, true},   {0x300, true},   {0x9BE, true},    {0x200C, true},  {0x4E2D, false},
        {0xD800, true}, {0xE000, true}, {0xFFFD, false}, {0x1F600, false}, {0xE0001, true}, {0x10FFFF, true},
    };
    for (const auto& c : cases) EXPECT_EQ(printed_escaped(c.c), c.escaped) << std::hex << static_cast<unsigned>(c.c);
}

}  // namespace
}  // namespace text
