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
    : buffer_(std::make_shared_for_overwrite<char[]>((initial_capacity < 16 ? 16 : initial_capacity) + padding)),
      capacity_(initial_capacity < 16 ? 16 : initial_capacity),
      padding_(padding) {}

void LineBuffer::replace(std::size_t capacity) {
    const std::size_t pending = end_ - begin_;
    auto fresh = std::make_shared_for_overwrite<char[]>(capacity + padding_);
    std::memcpy(fresh.get(), buffer_.get() + begin_, pending);
    buffer_ = std::move(fresh);
    capacity_ = capacity;
    scanned_ -= begin_;
    begin_ = 0;
    end_ = pending;
    shared_ = false;
}

std::span<char> LineBuffer::read_area() {
    if (begin_ == end_ && !shared_) {
        begin_ = scanned_ = end_ = 0;
    } else if (end_ == capacity_) {
        // Lines have no length limit: a line filling the whole buffer doubles it.
        const std::size_t capacity = begin_ == 0 ? capacity_ * 2 : capacity_;
        if (shared_ || capacity != capacity_) {
            replace(capacity);
        } else {
            std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
            scanned_ -= begin_;
            end_ -= begin_;
            begin_ = 0;
        }
    }
    return {buffer_.get() + end_, capacity_ - end_};
}

void LineBuffer::commit(std::size_t count) { end_ += count; }

std::optional<std::string_view> LineBuffer::next_line() {
    const char* base = buffer_.get();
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
    std::string_view line(buffer_.get() + begin_, end_ - begin_);
    begin_ = scanned_ = end_;
    return strip_carriage_return(line);
}

SharedText LineBuffer::share(std::string_view text) {
    shared_ = true;
    return SharedText(buffer_, text);
}

}  // namespace text
