#include "text/line_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace text {
namespace {

// A buffer grown beyond this for a long line is given back once that line has gone.
constexpr std::size_t kKeptCapacity = 1024 * 1024;

std::string_view strip_carriage_return(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

LineBuffer::LineBuffer(std::size_t initial_capacity, std::size_t padding, std::size_t max_line)
    : buffer_(std::make_shared_for_overwrite<char[]>(std::max<std::size_t>(initial_capacity, 16) + padding)),
      capacity_(std::max<std::size_t>(initial_capacity, 16)),
      initial_capacity_(capacity_),
      padding_(padding),
      max_line_(std::min(max_line, kNoLimit)) {}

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
    if (begin_ == end_ && capacity_ > std::max(kKeptCapacity, initial_capacity_)) {
        replace(initial_capacity_);
    } else if (begin_ == end_ && !shared_) {
        begin_ = scanned_ = end_ = 0;
    } else if (end_ == capacity_) {
        // A line filling the whole buffer doubles it, up to what the longest line kept and its "\n" need. A doubling
        // that would reach the limit goes to that room at once: grown to the limit alone, the buffer would have to
        // grow again, by one byte, copying the limit's worth while holding it twice.
        std::size_t capacity = capacity_;
        if (begin_ == 0) capacity = capacity_ * 2 >= max_line_ ? std::max(max_line_ + 1, capacity_) : capacity_ * 2;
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

std::optional<Line> LineBuffer::next_line() {
    const char* base = buffer_.get();
    const void* newline = std::memchr(base + scanned_, '\n', end_ - scanned_);
    if (!newline) {
        scanned_ = end_;
        // Beyond the limit with no end in sight: what was read of it goes, and so does the rest as it comes.
        if (skipping_ || end_ - begin_ > max_line_) {
            skipping_ = true;
            begin_ = scanned_ = end_;
        }
        return std::nullopt;
    }
    auto stop = static_cast<std::size_t>(static_cast<const char*>(newline) - base);
    std::string_view line(base + begin_, stop - begin_);
    begin_ = scanned_ = stop + 1;
    if (std::exchange(skipping_, false) || line.size() > max_line_) return Line{{}, true};
    return Line{strip_carriage_return(line)};
}

std::optional<Line> LineBuffer::take_last_line() {
    if (begin_ == end_ && !skipping_) return std::nullopt;
    std::string_view line(buffer_.get() + begin_, end_ - begin_);
    begin_ = scanned_ = end_;
    if (std::exchange(skipping_, false) || line.size() > max_line_) return Line{{}, true};
    return Line{strip_carriage_return(line)};
}

SharedText LineBuffer::share(std::string_view text) {
    shared_ = true;
    return SharedText(buffer_, text);
}

}  // namespace text
