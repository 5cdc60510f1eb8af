#pragma once
// Splits a byte stream into lines inside one growable buffer, so each byte is copied once (by the read) and
// complete lines are handed out as views for parsing in place. A line ends at a line feed; one carriage return
// just before it goes with it. Lines have no length limit.
//
// A line that must outlive the next read can be shared (`share`): it then keeps the buffer it lies in alive,
// and the buffer is never written over again; the next read that needs room gets a fresh buffer. So lines
// handed on to another thread cost no copy and no allocation each.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace text {

// Text that shares ownership of the buffer it lies in.
class SharedText {
public:
    SharedText() = default;
    SharedText(std::shared_ptr<const char[]> owner, std::string_view text) noexcept
        : owner_(std::move(owner)), text_(text) {}

    std::string_view view() const noexcept { return text_; }

private:
    std::shared_ptr<const char[]> owner_;
    std::string_view text_;
};

class LineBuffer {
public:
    // `padding`: bytes after the end of every line handed out that stay allocated (their contents are whatever
    // the buffer holds there), for parsers that read a little past the end of their input.
    explicit LineBuffer(std::size_t initial_capacity = 64 * 1024, std::size_t padding = 0);

    // Room to read into; may move the unfinished line to the front or grow the buffer. Invalidates earlier views
    // (not shared ones).
    std::span<char> read_area();
    void commit(std::size_t count);

    // The next complete line without its "\n" and one "\r" before it; views stay valid until read_area().
    std::optional<std::string_view> next_line();
    // At the end of the stream: the unfinished last line, if it is not empty.
    std::optional<std::string_view> take_last_line();

    // `text`, which lies in a view handed out since the last read_area(), kept valid for as long as it is held.
    SharedText share(std::string_view text);

private:
    // A buffer of `capacity` bytes that starts with the unfinished line.
    void replace(std::size_t capacity);

    std::shared_ptr<char[]> buffer_;  // capacity_ + padding_ bytes; the padding is never read into
    std::size_t capacity_;
    std::size_t padding_;
    std::size_t begin_ = 0;    // first byte not yet handed out
    std::size_t scanned_ = 0;  // bytes before this offset hold no newline
    std::size_t end_ = 0;      // end of the bytes read
    bool shared_ = false;      // part of this buffer is shared: it is not written over again
};

}  // namespace text
