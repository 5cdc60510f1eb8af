#include "text/line_buffer.hpp"

#include <cstring>

namespace text {
namespace {

std::string_view strip_carriage_return(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

LineBuffer::LineBuffer(std::size_t initial_capacity, std::size_t padding)
    : buffer_((initial_capacity < 16 ? 16 : initial_capacity) + padding), padding_(padding) {}

std::span<char> LineBuffer::read_area() {
    if (begin_ == end_) {
        begin_ = scanned_ = end_ = 0;
    } else if (end_ == buffer_.size() - padding_) {
        std::size_t pending = end_ - begin_;
        if (begin_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, pending);
            scanned_ -= begin_;
            begin_ = 0;
            end_ = pending;
        }
        // Lines have no length limit: a line filling the whole buffer doubles it.
        if (end_ == buffer_.size() - padding_) buffer_.resize((buffer_.size() - padding_) * 2 + padding_);
    }
    return {buffer_.data() + end_, buffer_.size() - padding_ - end_};
}

void LineBuffer::commit(std::size_t count) { end_ += count; }

std::optional<std::string_view> LineBuffer::next_line() {
    const char* base = buffer_.data();
    const void* newline = std::memchr(base + scanned_, '\n', end_ - scanned_);
    if (!newline) {
        scanned_ = end_;
        return std::nullopt;
    }
    auto stop = static_cast<std::size_t>(static_cast<const char*>(newline) - base);
    std::string_view line(base + begin_, stop - begin_);
    begin_ = scanned_ = stop + 1;
    return strip_carriage_return(line);
}

std::optional<std::string_view> LineBuffer::take_last_line() {
    if (begin_ == end_) return std::nullopt;
    std::string_view line(buffer_.data() + begin_, end_ - begin_);
    begin_ = scanned_ = end_;
    return strip_carriage_return(line);
}

}  // namespace text
