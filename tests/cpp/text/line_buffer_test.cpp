#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "text/line_buffer.hpp"

namespace text {
namespace {

// Feeds the chunks one read at a time (each read may be cut short by the buffer's room) and collects lines, a line
// beyond the limit as "<too long>". With a padding, the bytes after each line are read too (the sanitizers report
// them if they are not the buffer's). Shared, every line is kept as it was handed out and read only once the whole
// stream has gone through.
std::vector<std::string> split(const std::vector<std::string>& chunks, std::size_t capacity, std::size_t padding = 0,
                               bool shared = false, std::size_t max_line = LineBuffer::kNoLimit) {
    LineBuffer buffer(capacity, padding, max_line);
    auto touch = [padding](std::string_view line) {
        volatile char sink = 0;
        for (std::size_t i = 0; i < padding; ++i) sink = sink + line.data()[line.size() + i];
        return std::string(line);
    };
    std::vector<std::variant<std::string, SharedText>> kept;
    auto take = [&](const Line& line) {
        if (line.too_long)
            kept.emplace_back(std::string("<too long>"));
        else if (shared)
            kept.emplace_back(buffer.share(line.text));
        else
            kept.emplace_back(touch(line.text));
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
    std::vector<std::string> lines;
    for (const auto& line : kept) {
        if (const auto* text = std::get_if<SharedText>(&line))
            lines.emplace_back(text->view());
        else
            lines.push_back(std::get<std::string>(line));
    }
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

// A line beyond the limit is handed out as one too long, whatever the chunking, and the lines around it as they are.
TEST(LineBuffer, ALineBeyondTheLimitIsSkippedAndTheRestGoesOn) {
    const std::string eight(8, 'x');
    const std::string nine(9, 'y');
    const std::string huge(1000, 'z');
    const SplitCase cases[] = {
        {{eight + "\n" + nine + "\nz\n"}, {eight, "<too long>", "z"}},
        {{nine.substr(0, 4), nine.substr(4), "\nz\n"}, {"<too long>", "z"}},
        {{eight + "\r\n"}, {"<too long>"}},  // the carriage return counts: what comes before the line feed
        {{eight + "\r"}, {"<too long>"}},
        {{huge, huge, "\n", huge}, {"<too long>", "<too long>"}},  // the last line, unfinished, too
        {{"a\n", huge + "\n", "b\n"}, {"a", "<too long>", "b"}},
        {{eight}, {eight}},
    };
    for (bool shared : {false, true}) {
        for (std::size_t capacity : {16u, 64u, 4096u}) {
            for (const auto& c : cases) {
                EXPECT_EQ(split(c.chunks, capacity, 0, shared, 8), c.lines)
                    << (shared ? "shared, " : "") << "capacity " << capacity << ", first chunk " << c.chunks[0];
            }
        }
    }
}

// The buffer grows no further than the limit needs, and a buffer grown for a long line is given back once it has gone.
TEST(LineBuffer, ItsRoomStaysWithinTheLimitAndShrinksBack) {
    constexpr std::size_t limit = 4 * 1024 * 1024;
    LineBuffer buffer(64 * 1024, 0, limit);
    const std::string chunk(64 * 1024, 'x');
    std::size_t most = 0;
    auto feed = [&](std::string_view bytes) {
        while (!bytes.empty()) {
            auto area = buffer.read_area();
            most = std::max(most, area.size());
            const std::size_t n = std::min(area.size(), bytes.size());
            std::memcpy(area.data(), bytes.data(), n);
            buffer.commit(n);
            bytes.remove_prefix(n);
            while (buffer.next_line()) {}
        }
    };
    for (int i = 0; i < 200; ++i) feed(chunk);  // 12.5 MiB without a line feed
    EXPECT_LE(most, limit + 1);
    feed("\n");
    EXPECT_LE(buffer.read_area().size(), 64u * 1024);
}

// A line that outgrows the buffer is copied into a larger one, each doubling, but the last growth reaches the room the
// limit needs before the line holds the limit, also when the limit lies on a doubling: a line with no end is never
// copied at the limit, which would hold it twice.
TEST(LineBuffer, ALongLineReachesTheLimitsRoomBeforeItHoldsTheLimit) {
    constexpr std::size_t mib = 1024 * 1024;
    for (std::size_t limit : {4 * mib, 4 * mib - 1, 3 * mib}) {
        LineBuffer buffer(64 * 1024, 0, limit);
        const std::string chunk(64 * 1024, 'x');
        std::size_t held = 0, most_copied = 0;
        const char* next = nullptr;  // where the next read area begins unless the buffer was replaced
        while (held <= limit) {      // until the line is known to be beyond the limit
            auto area = buffer.read_area();
            if (next && area.data() != next) most_copied = std::max(most_copied, held);
            const std::size_t n = std::min(area.size(), chunk.size());
            std::memcpy(area.data(), chunk.data(), n);
            buffer.commit(n);
            held += n;
            next = area.data() + n;
            EXPECT_FALSE(buffer.next_line());
        }
        EXPECT_LT(most_copied, limit) << "limit " << limit;
    }
}

}  // namespace
}  // namespace text
