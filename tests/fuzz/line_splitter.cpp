// The line splitter: fed in pieces of any size, it gives the lines of the whole input (one carriage return
// before each line feed removed, the last unfinished piece a line when it is not empty), each line longer than its
// limit as one too long.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "text/line_buffer.hpp"

namespace {

constexpr std::string_view kTooLong = "<too long>";

std::string as_taken(std::string_view line, std::size_t limit) {
    if (line.size() > limit) return std::string(kTooLong);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(line);
}

std::vector<std::string> split(std::string_view input, std::size_t limit) {
    std::vector<std::string> lines;
    for (std::size_t end; (end = input.find('\n')) != std::string_view::npos; input.remove_prefix(end + 1))
        lines.push_back(as_taken(input.substr(0, end), limit));
    if (!input.empty()) lines.push_back(as_taken(input, limit));
    return lines;
}

std::string taken(const text::Line& line) { return line.too_long ? std::string(kTooLong) : std::string(line.text); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    // The first three bytes choose the buffer's first size, the pattern of read sizes and the longest line kept.
    const std::size_t capacity = 1 + data[0] % 64;
    const std::uint8_t pattern = data[1];
    const std::size_t limit = data[2] == 0 ? text::LineBuffer::kNoLimit : data[2];
    const std::string_view input(reinterpret_cast<const char*>(data + 3), size - 3);

    text::LineBuffer buffer(capacity, 0, limit);
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t step = 0; at < input.size(); ++step) {
        auto area = buffer.read_area();
        FUZZ_CHECK(!area.empty());
        const std::size_t wanted = 1 + (pattern * (step + 1)) % 23;
        const std::size_t n = std::min({wanted, area.size(), input.size() - at});
        std::memcpy(area.data(), input.data() + at, n);
        buffer.commit(n);
        at += n;
        while (auto line = buffer.next_line()) lines.push_back(taken(*line));
    }
    if (auto last = buffer.take_last_line()) lines.push_back(taken(*last));
    FUZZ_CHECK(lines == split(input, limit));
    return 0;
}
