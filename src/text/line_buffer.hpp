#pragma once
// Splits a byte stream into lines inside one growable buffer, so each byte is copied once (by the read) and
// complete lines are handed out as views for parsing in place. A line ends at a line feed; one carriage return
// just before it goes with it.
//
// A line longer than the buffer's limit is not kept: its bytes are thrown away as they come, and it is handed out
// as a line too long, with no text, once its end is read. So whatever the peer writes, the buffer holds at most the
// limit and a read's worth; once a long line has gone, a buffer grown for it is given back.
//
// A line that must outlive the next read can be shared (`share`): it then keeps the buffer it lies in alive,
// and the buffer is never written over again; the next read that needs room gets a fresh buffer. So lines
// handed on to another thread cost no copy and no allocation each.

#include <cstddef>
#include <limits>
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

// One line handed out: its text without the "\n" and one "\r" before it, or, for a line beyond the limit, no text
// and `too_long`.
struct Line {
    std::string_view text;
    bool too_long = false;
};

class LineBuffer {
public:
    static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max() / 2;

    // `padding`: bytes after the end of every line handed out that stay allocated (their contents are whatever
    // the buffer holds there), for parsers that read a little past the end of their input. `max_line`: the longest
    // line kept, in bytes before its "\n".
    explicit LineBuffer(std::size_t initial_capacity = 64 * 1024, std::size_t padding = 0,
                        std::size_t max_line = kNoLimit);

    // Room to read into; may move the unfinished line to the front, grow the buffer or give a grown one back.
    // Invalidates earlier views (not shared ones).
    std::span<char> read_area();
    void commit(std::size_t count);

    // The next complete line; views stay valid until read_area().
    std::optional<Line> next_line();
    // At the end of the stream: the unfinished last line, if it is not empty.
    std::optional<Line> take_last_line();
    // Bytes read and not handed out yet (the unfinished line's; none of a line beyond the limit, which are thrown
    // away as they come).
    std::size_t pending() const noexcept { return end_ - begin_; }

    // `text`, which lies in a view handed out since the last read_area(), kept valid for as long as it is held.
    SharedText share(std::string_view text);
    // What sharing a line now keeps alive that no line shared before keeps already: the whole buffer for the first
    // line shared from it, nothing for the others. For a holder that answers for the memory its lines keep.
    std::size_t share_cost() const noexcept { return shared_ ? 0 : capacity_ + padding_; }

private:
    // A buffer of `capacity` bytes that starts with the unfinished line.
    void replace(std::size_t capacity);

    std::shared_ptr<char[]> buffer_;  // capacity_ + padding_ bytes; the padding is never read into
    std::size_t capacity_;
    const std::size_t initial_capacity_;
    const std::size_t padding_;
    const std::size_t max_line_;
    std::size_t begin_ = 0;    // first byte not yet handed out
    std::size_t scanned_ = 0;  // bytes before this offset hold no newline
    std::size_t end_ = 0;      // end of the bytes read
    bool shared_ = false;      // part of this buffer is shared: it is not written over again
    bool skipping_ = false;    // the unfinished line is beyond the limit: its bytes are being thrown away
};

}  // namespace text
