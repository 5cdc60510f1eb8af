#pragma once
// Whether anybody reads the agent's lines: what tells a reader held up by a program that reads slowly from one held up
// by a program that reads nothing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "rt/notify.hpp"

namespace sdk::control {

// How long the reader may stay held up at the incoming queue's budget with no line taken by `recv_message` before the
// requests that wait for their answers fail: long enough that a program that reads, however slowly, is never failed
// between two reads, and short enough that a request whose caller is the only reader ends soon, not at its time-out.
inline constexpr std::chrono::seconds no_read_limit{1};

// The reading of one incoming queue, shared by its `recv_message` calls, which count the lines they take, its reader
// task, which counts the times it waits for room, and the timer that decides from both (see watch_reading): counts
// that cost the lines nothing beyond an increment, where a clock read per line would.
struct Reading {
    // Both counts at one moment: while neither moves, one hold-up goes on with nothing read.
    struct Counts {
        std::uint64_t reads = 0;
        std::uint64_t hold_ups = 0;
        bool operator==(const Counts&) const = default;
    };

    Counts counts() const noexcept {
        return {reads.load(std::memory_order_relaxed), hold_ups.load(std::memory_order_relaxed)};
    }
    void line_taken() noexcept { reads.fetch_add(1, std::memory_order_relaxed); }
    // The reader is about to wait for room: the timer starts its second, if it is not timing one already.
    void holding_up() {
        hold_ups.fetch_add(1, std::memory_order_relaxed);
        hold_up_began.notify_one();
    }

    std::atomic<std::uint64_t> reads{0};
    std::atomic<std::uint64_t> hold_ups{0};
    rt::Notify hold_up_began;
    // Under the state lock: counts that stayed as they were for a whole second with the reader held up. While they
    // still hold, and the reader is still held up, no answer can come: a request fails as it is made, unsent.
    std::optional<Counts> unread;
};

}  // namespace sdk::control
