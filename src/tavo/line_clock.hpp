#pragma once
// Where a connection stands in the peer's input, so that a caller can tell the lines the peer wrote before a message
// of its own went out from those that came after: a line is placed by where it ends in the input, a message by how
// much of the input the peer had written when its line was written: what had been read by then, and what waited in
// the input to be read as the write began. A line written before a message went out cannot be the peer's answer to
// it, even when it is read or handled afterwards (the connection reads ahead of what it handles, and the peer may
// write ahead of what the connection reads).
//
// Used on the connection's strand only.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

namespace tavo::jsonrpc {

// Where one incoming line ends in the peer's input. Unknown: taken for a line read after everything written.
using LineEnd = std::uint64_t;
inline constexpr LineEnd kUnknownLineEnd = std::numeric_limits<LineEnd>::max();

// Stamped when the line of one outgoing message has been written: how much of the input had been read by then.
class WrittenAt {
public:
    bool written() const noexcept { return read_.has_value(); }
    // Whether the line ending at `end` was read after the message had been written.
    bool before(LineEnd end) const noexcept { return read_ && end > *read_; }

    void stamp(std::uint64_t read) noexcept {
        if (!read_) read_ = read;
    }

private:
    std::optional<std::uint64_t> read_;
};

class LineClock {
public:
    // `writes`: the transport's writer says when messages are written (`written`); without one, a message counts as
    // written when it is handed on.
    explicit LineClock(bool writes = true) : writes_(writes) {}

    // ---- the reader
    void read(std::size_t bytes) noexcept { read_ += bytes; }
    // Where a line ends that is taken now, with `pending` bytes read after it.
    LineEnd end_of_line(std::size_t pending) const noexcept { return read_ - pending; }

    // ---- the incoming protocol actor: the line being handled
    void handling(LineEnd end) noexcept { handling_ = end; }
    LineEnd handling() const noexcept { return handling_; }

    // ---- the outgoing side, in the order of the messages handed to the writer
    void handed(std::shared_ptr<WrittenAt> mark) {
        ++handed_;
        if (!mark) return;
        if (!writes_)
            mark->stamp(read_);
        else
            marks_.emplace_back(handed_, std::move(mark));
    }
    // Whether one of the next `messages` handed on waits for its stamp; if so, the writer says what waits in the input
    // before it writes them (`writing`).
    bool stamp_due(std::size_t messages) const noexcept {
        return !marks_.empty() && marks_.front().first <= written_ + messages;
    }
    // The next messages are about to be written, and `available` bytes wait in the input to be read: the peer wrote
    // them, and all that was read, before it could have read those messages.
    void writing(std::size_t available) noexcept { peer_wrote_ = read_ + available; }
    // The next `messages` handed on have been written.
    void written(std::size_t messages) {
        written_ += messages;
        while (!marks_.empty() && marks_.front().first <= written_) {
            marks_.front().second->stamp(std::max(read_, peer_wrote_));
            marks_.pop_front();
        }
    }

private:
    const bool writes_;
    std::uint64_t read_ = 0;
    LineEnd handling_ = kUnknownLineEnd;
    std::uint64_t handed_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t peer_wrote_ = 0;  // in the input before the last write began
    std::deque<std::pair<std::uint64_t, std::shared_ptr<WrittenAt>>> marks_;  // by the number of their message
};

}  // namespace tavo::jsonrpc
