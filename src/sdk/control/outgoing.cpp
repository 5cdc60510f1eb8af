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

}  // namespace sdk::control
