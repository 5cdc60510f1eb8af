#pragma once
// Splits a byte stream into lines inside one growable buffer, so each byte is copied once (by the read) and
// complete lines are handed out as views for parsing in place. A line ends at a line feed; one carriage return
// just before it goes with it. Lines have no length limit.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace text {

class LineBuffer {
public:
    // `padding`: bytes after the end of every line handed out that stay allocated (their contents are whatever
    // the buffer holds there), for parsers that read a little past the end of their input.
    explicit LineBuffer(std::size_t initial_capacity = 64 * 1024, std::size_t padding = 0);

    // Room to read into; may move the unfinished line to the front or grow the buffer. Invalidates earlier views.
    std::span<char> read_area();
    void commit(std::size_t count);

    // The next complete line without its "\n" and one "\r" before it; views stay valid until read_area().
    std::optional<std::string_view> next_line();
    // At the end of the stream: the unfinished last line, if it is not empty.
    std::optional<std::string_view> take_last_line();

private:
    std::vector<char> buffer_;  // its last padding_ bytes are never read into
    std::size_t padding_;
    std::size_t begin_ = 0;    // first byte not yet handed out
    std::size_t scanned_ = 0;  // bytes before this offset hold no newline
    std::size_t end_ = 0;      // end of the bytes read
};

}  // namespace text
