#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "text/line_buffer.hpp"

namespace text {
namespace {

// Feeds the chunks one read at a time (each read may be cut short by the buffer's room) and collects lines. With
// a padding, the bytes after each line are read too (the sanitizers report them if they are not the buffer's).
// Shared, every line is kept as it was handed out and read only once the whole stream has gone through.
std::vector<std::string> split(const std::vector<std::string>& chunks, std::size_t capacity, std::size_t padding = 0,
                               bool shared = false) {
    LineBuffer buffer(capacity, padding);
    auto touch = [padding](std::string_view line) {
        volatile char sink = 0;
        for (std::size_t i = 0; i < padding; ++i) sink = sink + line.data()[line.size() + i];
        return std::string(line);
    };
    std::vector<std::string> lines;
    std::vector<SharedText> kept;
    auto take = [&](std::string_view line) {
        if (shared)
            kept.push_back(buffer.share(line));
        else
            lines.push_back(touch(line));
    };
    for (const auto& chunk : chunks) {
        std::size_t offset = 0;
        while (offset < chunk.size()) {
            auto area = buffer.read_area();
            std::size_t n = std::min(area.size(), chunk.size() - offset);
            std::memcpy(area.data(), chunk.data() + offset, n);
            buffer.commit(n);
            offset += n;
            while (auto line = buffer.next_line()) take(*line);
        }
    }
    if (auto last = buffer.take_last_line()) take(*last);
    for (const auto& text : kept) lines.emplace_back(text.view());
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
        {{"tail\r"}, {"tail"}},  // the last line loses its CR too
        {{"x\n", ""}, {"x"}},    // nothing after the last newline: no extra line
        {{""}, {}},
        {{"ab", "c", "d\ne", "f\n"}, {"abcd", "ef"}},
        {{long_line + "\n" + long_line}, {long_line, long_line}},
        {{long_line.substr(0, 30), long_line.substr(30) + "\nz\n"}, {long_line, "z"}},
    };
    for (bool shared : {false, true}) {
        for (std::size_t capacity : {16u, 64u, 4096u}) {
            for (std::size_t padding : {0u, 1u, 64u}) {
                for (const auto& c : cases) {
                    EXPECT_EQ(split(c.chunks, capacity, padding, shared), c.lines)
                        << (shared ? "shared, " : "") << "capacity " << capacity << ", padding " << padding
                        << ", first chunk " << c.chunks[0];
                }
            }
        }
    }
}

// Shared lines are never written over: the reads after them go to fresh buffers once the current one is full,
// however many reads and lines come after.
TEST(LineBuffer, SharedLinesOutliveLaterReads) {
    std::vector<std::string> chunks;
    std::vector<std::string> expected;
    for (int i = 0; i < 200; ++i) {
        expected.push_back("line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 37), '.'));
        chunks.push_back(expected.back() + "\n");
    }
    chunks.push_back("\n");  // an empty line alone in a read
    expected.emplace_back();
    EXPECT_EQ(split(chunks, 16, 0, true), expected);
    EXPECT_EQ(split(chunks, 256, 8, true), expected);
}

}  // namespace
}  // namespace text
