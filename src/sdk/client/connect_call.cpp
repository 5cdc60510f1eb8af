#include "sdk/client/connect_call.hpp"

#include "rt/runtime.hpp"

namespace sdk {
namespace {

rt::Task<void> undo_change(ConnectCall::Change change) {
    std::optional<ConnectedState> made;
    {
        // The connect holds the lifecycle turn until now: the client's connection is still the one it made.
        auto state = co_await change.slots.state->lock();
        made = std::exchange(state->connected, std::move(change.previous));
    }
    if (made) (void)co_await made->stop();
    // The turn goes on with `change`, once the agent is reaped.
}

}  // namespace

std::shared_ptr<ConnectCall> ConnectCall::watching(rt::Caller& caller) {
    auto call = std::make_shared<ConnectCall>();
    (void)caller.watch(call, 0);  // one that has gone already is seen before the connect starts anything
    return call;
}

void ConnectCall::caller_gone(std::uint64_t) noexcept {
    interrupt();
    undo();
}

void ConnectCall::undo() noexcept {
    try {
        if (auto taken = take()) rt::spawn_here(undo_change(std::move(*taken)));
    } catch (...) {
        // Out of memory: the connect stands.
    }
}

void ConnectCall::delivered() noexcept {
    auto taken = take();
    if (!taken) return;
    try {
        // The latest `send_prompt`'s turn was the last agent's.
        taken->slots.latest->forget();
        taken->slots.updates->replace(std::move(taken->stream));
    } catch (...) {
        // Out of memory: the stream of the last connection stays.
    }
}

std::optional<ConnectCall::Change> ConnectCall::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(change_, std::nullopt);
}

}  // namespace sdk
