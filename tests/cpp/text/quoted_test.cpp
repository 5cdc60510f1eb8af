#include <gtest/gtest.h>

#include <string>

#include "text/quoted.hpp"

namespace text {
namespace {

// One quoting serves trace fields and wire identifiers (ASCII controls only) and the module's printed forms
// (everything unprintable): both spell ASCII the same way and part only beyond it.
TEST(Quoted, EachEscapeModeByteForByte) {
    struct Case {
        std::string s;
        std::string ascii_controls;
        std::string unprintable;
    };
    const Case cases[] = {
        {"", R"("")", R"("")"},
        {"plain", R"("plain")", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
        {"\t\r\n", R"("\t\r\n")", R"("\t\r\n")"},
        {std::string("a\0b", 3), R"("a\0b")", R"("a\0b")"},
        {"\x01\x1b\x1f\x7f", R"("\u{1}\u{1b}\u{1f}\u{7f}")", R"("\u{1}\u{1b}\u{1f}\u{7f}")"},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\"", "\"caf\xc3\xa9 \xe2\x82\xac\""},
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", "\"\xf0\x9f\x98\x80\""},
        {"\xc2\x85", "\"\xc2\x85\"", R"("\u{85}")"},                      // C1 control
        {"\xc2\xa0", "\"\xc2\xa0\"", R"("\u{a0}")"},                      // no-break space
        {"e\xcc\x81", "\"e\xcc\x81\"", R"("e\u{301}")"},                  // combining acute accent
        {"\xe2\x80\x8b", "\"\xe2\x80\x8b\"", R"("\u{200b}")"},            // zero width space (format)
        {"\xe2\x80\xa8", "\"\xe2\x80\xa8\"", R"("\u{2028}")"},            // line separator
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", "\"\xef\xbf\xbd\""},         // U+FFFD prints as itself
        {"\xf3\xa0\x80\x81", "\"\xf3\xa0\x80\x81\"", R"("\u{e0001}")"},   // language tag
        {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\"", R"("\u{10ffff}")"},  // unassigned
        // Bytes that are not UTF-8 pass through in the first mode; the second prints one U+FFFD per byte so
        // that its result is always text.
        {"a\xff", "\"a\xff\"", "\"a\xef\xbf\xbd\""},
        {"\xc3", "\"\xc3\"", "\"\xef\xbf\xbd\""},
        {"\xed\xa0\x80", "\"\xed\xa0\x80\"", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quoted(c.s, Escape::AsciiControls), c.ascii_controls) << c.s;
        EXPECT_EQ(quoted(c.s, Escape::Unprintable), c.unprintable) << c.s;
    }
}

TEST(Quoted, AppendsAfterWhatIsThere) {
    std::string out = "Id(";
    append_quoted(out, "x\n", Escape::Unprintable);
    append_quoted(out, "y", Escape::AsciiControls);
    EXPECT_EQ(out, R"(Id("x\n""y")");
}

}  // namespace
}  // namespace text
