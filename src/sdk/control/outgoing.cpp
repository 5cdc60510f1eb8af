#include "sdk/control/outgoing.hpp"

#include "sdk/control/state.hpp"

namespace sdk::control {

void AnswerClaim::release() noexcept {
    if (number_ == 0) return;
    // The state is gone only once no request waits any more; the sender goes after the state lock.
    if (auto state = state_.lock()) state->take_pending(number_);
    number_ = 0;
    state_.reset();
}

bool AnswerClaim::begin_writing() {
    if (number_ == 0) return true;
    auto state = state_.lock();
    if (!state) return false;
    std::lock_guard lock(state->mutex);
    auto it = state->pending.find(number_);
    if (it == state->pending.end()) return false;
    it->second.written = true;
    return true;
}

void QueuedRequests::caller_gone(std::uint64_t number) noexcept {
    try {
        lines_.recall([number](const OutgoingLine& line) { return line.claim.number() == number; });
    } catch (...) {
        // Out of memory: the line stays, and the writer passes it over unwritten (its caller has gone).
    }
}

}  // namespace sdk::control
