#pragma once
// The answers to the peer's requests (and to its unreadable lines) that the connection has handed to its writer and
// that are not written yet. They are what the peer's own lines cost this process while the peer does not read: past
// a bound the connection reads no further line until half of them are written, so that a peer that writes requests
// and never reads the answers is held up instead of filling this process's memory with them.
//
// Used on the connection's strand only.
#include <algorithm>
#include <cstddef>

#include "rt/notify.hpp"
#include "rt/task.hpp"

namespace tavo::jsonrpc {

class UnwrittenAnswers {
public:
    // Room for a burst of answers far beyond what a peer that reads them ever leaves unwritten.
    static constexpr std::size_t kBound = 65536;

    explicit UnwrittenAnswers(std::size_t bound = kBound) : bound_(bound) {}

    void queued() noexcept { ++count_; }
    // `n` answers written; only those counted as queued are taken off (a writer may be handed answers directly).
    void written(std::size_t n) {
        count_ -= std::min(n, count_);
        if (count_ <= bound_ / 2) room_.notify_one();
    }

    bool over() const noexcept { return count_ > bound_; }
    // Returns once the answers are within the bound, at once when they are.
    rt::Task<void> room() {
        while (count_ > bound_) co_await room_.wait();
    }

private:
    const std::size_t bound_;
    std::size_t count_ = 0;
    rt::Notify room_;  // one waiter: the incoming actor
};

}  // namespace tavo::jsonrpc
