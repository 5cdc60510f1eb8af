#pragma once
// The turn of the latest `send_prompt`: `recv_update` raises that turn's error at its end, and "prompt reply dropped"
// when the stream ends before it; the turns it replaced end quietly.
//
// The latest is the turn of the last `send_prompt` called whose prompt was sent or is still to be. A `send_prompt`
// claims the place from the start, before its prompt is queued, since the end of the turn it replaces can come right
// after; a prompt that never runs (its call failed, or its caller gave it up before it was sent) leaves it again, in
// whatever order such prompts leave, and the place is then the last remaining claim's. A prompt sent leaves every
// claim before it behind for good.
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "sdk/client/updates/update.hpp"

namespace sdk {

// Any thread; its mutex is never held across a wait.
class LatestStreamTurn {
public:
    using Turn = std::shared_ptr<const StreamTurn>;

    void claim(Turn turn) {
        std::lock_guard lock(mutex_);
        claims_.push_back(Claim{std::move(turn)});
    }
    void withdraw(const Turn& turn) {
        std::lock_guard lock(mutex_);
        if (auto it = find(turn); it != claims_.end()) claims_.erase(it);
    }
    void sent(const Turn& turn) {
        std::lock_guard lock(mutex_);
        if (auto it = find(turn); it != claims_.end()) claims_.erase(claims_.begin(), it);
    }

    // The latest turn, while its end has not reached a `recv_update` caller; none otherwise.
    Turn unsettled() {
        std::lock_guard lock(mutex_);
        if (claims_.empty() || claims_.back().settled) return nullptr;
        return claims_.back().turn;
    }
    // The end of `turn` (or the stream's end while it was the latest) has reached a `recv_update` caller.
    void settle(const Turn& turn) {
        std::lock_guard lock(mutex_);
        if (auto it = find(turn); it != claims_.end()) it->settled = true;
    }

    // Its stream is ending for another reason than the agent's (a new `connect`, the client's end): a read that this
    // ends is not told that a turn's reply was dropped, it returns None.
    void forget() {
        std::lock_guard lock(mutex_);
        claims_.clear();
    }

private:
    struct Claim {
        Turn turn;
        bool settled = false;
    };
    using Claims = std::deque<Claim>;
    Claims::iterator find(const Turn& turn) { return std::ranges::find(claims_, turn, &Claim::turn); }

    std::mutex mutex_;
    Claims claims_;  // in the order of the calls; the last is the latest
};

// A `send_prompt`'s claim on the latest place, held by its prompt's command: given back when the command goes
// unsent, kept for good once `sent`. Empty: the turn is none of the latest's business.
class LatestClaim {
public:
    LatestClaim() = default;
    LatestClaim(std::shared_ptr<LatestStreamTurn> latest, LatestStreamTurn::Turn turn)
        : latest_(std::move(latest)), turn_(std::move(turn)) {
        latest_->claim(turn_);
    }
    LatestClaim(LatestClaim&& o) noexcept : latest_(std::move(o.latest_)), turn_(std::move(o.turn_)) {}
    LatestClaim& operator=(LatestClaim&&) = delete;
    ~LatestClaim() {
        if (latest_) latest_->withdraw(turn_);
    }

    void sent() {
        if (latest_) std::exchange(latest_, nullptr)->sent(turn_);
    }

private:
    std::shared_ptr<LatestStreamTurn> latest_;
    LatestStreamTurn::Turn turn_;
};

}  // namespace sdk
