#pragma once
// What the writer's queue carries: whole lines, a request's with the claim on its answer.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "rt/caller.hpp"
#include "rt/channel.hpp"

namespace sdk::control {

struct ControlState;

// A request's claim on its pending entry while its line waits to be written. A line that goes without having been
// written whole (its write failed or was cut short, or it was discarded with the writer's queue) can never be
// answered: its claim then removes the entry, so that the request, finding its answer's sender gone, fails at once
// rather than at its time-out. Weak: the queue belongs to the state, and must not keep it alive.
class AnswerClaim {
public:
    AnswerClaim() = default;  // none: a response
    AnswerClaim(std::weak_ptr<ControlState> state, std::uint64_t number) noexcept
        : state_(std::move(state)), number_(number) {}
    AnswerClaim(AnswerClaim&& o) noexcept : state_(std::move(o.state_)), number_(std::exchange(o.number_, 0)) {}
    AnswerClaim& operator=(AnswerClaim&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
            number_ = std::exchange(o.number_, 0);
        }
        return *this;
    }
    ~AnswerClaim() { release(); }

    // The request whose claim this is; 0 for none.
    std::uint64_t number() const noexcept { return number_; }

    // Whether the request still waits for its answer (a response has none to wait for): one that has ended (it
    // timed out, or no answer could reach it) before its line was written is never written. From a true answer on,
    // the request's line counts as written for its failures: the agent may act on it.
    bool begin_writing();

    // The whole line has gone out: from now on the request waits for its answer (or its time-out).
    void written() noexcept {
        number_ = 0;
        state_.reset();
    }

private:
    void release() noexcept;

    std::weak_ptr<ControlState> state_;
    std::uint64_t number_ = 0;  // 0: no claim (request numbers start at 1)
};

struct OutgoingLine {
    std::string text;  // without its line feed; the encoder leaves room for one
    AnswerClaim claim;
    std::shared_ptr<const rt::Caller> caller = nullptr;  // a request's: once it has given up, the line is not written
};

// The writer's queue as the callers of its requests see it: the line of a request whose caller gives up while it
// waits there leaves at once, unwritten, and its room goes to the lines waiting for room.
class QueuedRequests final : public rt::Caller::Watcher {
public:
    explicit QueuedRequests(rt::Recall<OutgoingLine> lines) noexcept : lines_(std::move(lines)) {}

    void caller_gone(std::uint64_t number) noexcept override;

private:
    rt::Recall<OutgoingLine> lines_;
};

}  // namespace sdk::control
