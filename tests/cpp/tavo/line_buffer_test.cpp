#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tavo/line_buffer.hpp"
#include "tavo/utf8.hpp"

namespace tavo::jsonrpc {
namespace {

// Feeds the chunks one read at a time (each read may be cut short by the buffer's room) and collects lines.
std::vector<std::string> split(const std::vector<std::string>& chunks, std::size_t capacity) {
    LineBuffer buffer(capacity);
    std::vector<std::string> lines;
    for (const auto& chunk : chunks) {
        std::size_t offset = 0;
        while (offset < chunk.size()) {
            auto area = buffer.read_area();
            std::size_t n = std::min(area.size(), chunk.size() - offset);
            std::memcpy(area.data(), chunk.data() + offset, n);
            buffer.commit(n);
            offset += n;
            while (auto line = buffer.next_line()) lines.emplace_back(*line);
        }
    }
    if (auto last = buffer.take_last_line()) lines.emplace_back(*last);
    return lines;
}

struct SplitCase {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
};

TEST(LineBuffer, SplitsAtNewlinesWhateverTheChunking) {
    const std::string long_line(100, 'x');
    const SplitCase cases[] = {
        {{"a\nb\n"}, {"a", "b"}},
        {{"a\r\nb\n"}, {"a", "b"}},
        {{"a\r", "\nb"}, {"a", "b"}},  // CR and LF in different reads; last line without newline
        {{"\n\n"}, {"", ""}},          // empty lines are lines
        {{"a\r\r\n"}, {"a\r"}},        // only one CR is removed
        {{" \n"}, {" "}},              // nothing else is trimmed
        {{"tail"}, {"tail"}},
        {{"x\n", ""}, {"x"}},  // nothing after the last newline: no extra line
        {{""}, {}},
        {{"ab", "c", "d\ne", "f\n"}, {"abcd", "ef"}},
        {{long_line + "\n" + long_line}, {long_line, long_line}},
        {{long_line.substr(0, 30), long_line.substr(30) + "\nz\n"}, {long_line, "z"}},
    };
    for (std::size_t capacity : {16u, 64u, 4096u}) {
        for (const auto& c : cases) {
            EXPECT_EQ(split(c.chunks, capacity), c.lines) << "capacity " << capacity << ", first chunk " << c.chunks[0];
        }
    }
}

TEST(Utf8, AcceptsWellFormedAndRefusesMalformedSequences) {
    struct Case {
        std::string bytes;
        bool valid;
    };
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

}  // namespace
}  // namespace tavo::jsonrpc
