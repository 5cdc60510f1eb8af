#pragma once
// Splits a byte stream read in chunks into lines, without copying lines that lie inside one chunk.

#include <optional>
#include <string>
#include <string_view>

namespace sdk::control {

// A line ends at a line feed; one carriage return just before it goes with it. Usage: `feed` a chunk,
// take `next_line` until it gives nothing, then feed the next chunk; at the end of input `last_line`
// gives the unterminated rest. A returned view stays valid until the next call and as long as the
// chunk it came from.
class LineSplitter {
public:
    void feed(std::string_view chunk) noexcept { rest_ = chunk; }
    std::optional<std::string_view> next_line();
    std::optional<std::string_view> last_line();

private:
    std::string_view rest_;
    std::string partial_;  // the start of a line that spans chunks
    bool partial_taken_ = false;
};

}  // namespace sdk::control
