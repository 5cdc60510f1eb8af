#pragma once
// The turn of the latest `send_prompt`: `recv_update` raises that turn's error at its end, and "prompt reply dropped"
// when the stream ends before it; the turns it replaced end quietly.
#include <memory>
#include <mutex>
#include <utility>

#include "sdk/client/updates/update.hpp"

namespace sdk {

// Its mutex is never held across a wait.
struct LatestStreamTurn {
    std::mutex mutex;
    std::shared_ptr<const StreamTurn> turn;
    bool settled = false;  // its end (or the stream's) has reached a `recv_update` caller

    // Its stream is ending for another reason than the agent's (a new `connect`, the client's end): a read that
    // this ends is not told that the turn's reply was dropped, it returns None.
    void forget() {
        std::lock_guard lock(mutex);
        turn.reset();
    }
};

// A `send_prompt`'s turn takes the latest's place from the start, before its prompt is queued, since the end of the
// turn it replaces can come right after. A prompt that never runs gives the place back to the turn it took it from:
// its call failed or was cancelled before the prompt was queued, or its caller gave it up before it was sent.
class LatestClaim {
public:
    LatestClaim(std::shared_ptr<LatestStreamTurn> latest, std::shared_ptr<const StreamTurn> turn)
        : latest_(std::move(latest)), turn_(std::move(turn)) {
        std::lock_guard lock(latest_->mutex);
        previous_ = std::exchange(latest_->turn, turn_);
        previous_settled_ = std::exchange(latest_->settled, false);
    }
    LatestClaim(const LatestClaim&) = delete;
    LatestClaim& operator=(const LatestClaim&) = delete;

    // Gives the place back, unless a later `send_prompt` has taken it since.
    void withdraw() {
        std::lock_guard lock(latest_->mutex);
        if (latest_->turn != turn_) return;
        latest_->turn = std::move(previous_);
        latest_->settled = previous_settled_;
    }

private:
    std::shared_ptr<LatestStreamTurn> latest_;
    std::shared_ptr<const StreamTurn> turn_;
    std::shared_ptr<const StreamTurn> previous_;
    bool previous_settled_ = false;
};

}  // namespace sdk
