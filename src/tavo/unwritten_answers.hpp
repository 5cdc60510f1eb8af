#pragma once
// The answers that the connection has handed to its writer and that are not written yet. They are what the peer's
// own lines cost this process while the peer does not read. Two kinds are told apart:
// - answers to the peer's requests, which the peer waits for: past a bound the connection reads no further line
//   until half of them are written, so that a peer that writes requests and never reads the answers is held up
//   instead of filling this process's memory with them. The bound counts the answers, and the bytes of the long ids
//   they echo (a peer's requests may carry ids of any length);
// - answers to lines that are not messages (parse errors, id null), which nobody waits for: they never hold the
//   reading up, since a peer that writes such lines (its debug output, say) before a reply and reads nothing
//   meanwhile would then wait on its output while the connection waits on its input. Past a bound of their own the
//   connection drops them instead.
// The writer reports only how many answers it wrote; the answers go out in the order they were handed over, so the
// places of the marked ones in that order (those of the second kind, and those with long ids) tell what was written.
//
// Used on the connection's strand only.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "rt/notify.hpp"
#include "rt/task.hpp"

namespace tavo::jsonrpc {

class UnwrittenAnswers {
public:
    // Room for a burst of answers far beyond what a peer that reads them ever leaves unwritten.
    static constexpr std::size_t kBound = 65536;
    // The bytes of the long ids that answers to requests echo. Shorter ids are bounded by the count: 64 MiB of them
    // at most, and none of the usual ids is counted.
    static constexpr std::size_t kEchoBound = 64 * 1024 * 1024;
    static constexpr std::size_t kLongId = kEchoBound / kBound;
    // Answers to lines that are not messages: a pipe's worth and more of them wait for a peer that reads slowly.
    static constexpr std::size_t kUnaskedBound = 4096;

    explicit UnwrittenAnswers(std::size_t bound = kBound, std::size_t unasked_bound = kUnaskedBound,
                              std::size_t echo_bound = kEchoBound)
        : bound_(bound), unasked_bound_(unasked_bound), echo_bound_(echo_bound) {}

    // An answer to one of the peer's requests, handed to the writer; `echoed`: the bytes of the id it echoes.
    void queued(std::size_t echoed = 0) {
        if (echoed > kLongId) {
            marked_.push_back({handed_, echoed});
            echoed_ += echoed;
        }
        ++handed_;
    }
    // Whether an answer to a line that is not a message may be sent, which it then counts as coming: false while
    // the bound of such answers waits, and the answer is to be dropped.
    bool unasked_room() noexcept {
        if (unasked_ + unasked_coming_ >= unasked_bound_) return false;
        ++unasked_coming_;
        return true;
    }
    // An answer that unasked_room let through, handed to the writer.
    void queued_unasked() {
        marked_.push_back({handed_++, 0});
        ++unasked_;
        unasked_coming_ -= std::min<std::size_t>(unasked_coming_, 1);
    }
    // `n` answers written, in the order they were handed over; only those counted as handed over are taken off (a
    // writer may be handed answers directly).
    void written(std::size_t n) {
        written_ += std::min<std::uint64_t>(n, handed_ - written_);
        for (; !marked_.empty() && marked_.front().place < written_; marked_.pop_front()) {
            if (marked_.front().echoed == 0) {
                --unasked_;
            } else {
                echoed_ -= marked_.front().echoed;
            }
        }
        if (asked() <= bound_ / 2 && echoed_ <= echo_bound_ / 2) room_.notify_one();
    }

    bool over() const noexcept { return asked() > bound_ || echoed_ > echo_bound_; }
    // Returns once the answers to requests are within the bound, at once when they are.
    rt::Task<void> room() {
        while (over()) co_await room_.wait();
    }

private:
    std::size_t asked() const noexcept { return static_cast<std::size_t>(handed_ - written_) - unasked_; }

    const std::size_t bound_;
    const std::size_t unasked_bound_;
    const std::size_t echo_bound_;
    std::uint64_t handed_ = 0;   // answers handed to the writer, ever
    std::uint64_t written_ = 0;  // of those, written
    // The answers not yet written that are told apart by their place in the order handed over: those to lines that
    // are not messages (nothing echoed), and those echoing a long id.
    struct Marked {
        std::uint64_t place;
        std::size_t echoed;
    };
    std::deque<Marked> marked_;
    std::size_t unasked_ = 0;         // of the marked ones, answers to lines that are not messages
    std::size_t echoed_ = 0;          // bytes the others echo
    std::size_t unasked_coming_ = 0;  // let through and not yet handed over
    rt::Notify room_;                 // one waiter: the incoming actor
};

}  // namespace tavo::jsonrpc
