// The line splitter: fed in pieces of any size, it gives the lines of the whole input (one carriage return
// before each line feed removed, the last unfinished piece a line when it is not empty).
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

std::string without_carriage_return(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(line);
}

std::vector<std::string> split(std::string_view input) {
    std::vector<std::string> lines;
    for (std::size_t end; (end = input.find('\n')) != std::string_view::npos; input.remove_prefix(end + 1))
        lines.push_back(without_carriage_return(input.substr(0, end)));
    if (!input.empty()) lines.push_back(without_carriage_return(input));
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first two bytes choose the buffer's first size and the pattern of read sizes.
    const std::size_t capacity = 1 + data[0] % 64;
    const std::uint8_t pattern = data[1];
    const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

    text::LineBuffer buffer(capacity);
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
        while (auto line = buffer.next_line()) lines.emplace_back(*line);
    }
    if (auto last = buffer.take_last_line()) lines.emplace_back(*last);
    FUZZ_CHECK(lines == split(input));
    return 0;
}
