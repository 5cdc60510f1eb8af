#pragma once
// One `connect`, from its call until its result has reached its caller or its change of the client has been undone.
//
// It watches its caller all along. Before the change, a caller who gives up (or a later call that supersedes the
// connect, Lifecycle) interrupts the wait for the handshake. Once the connect has changed the client, the change stands
// only when its result reaches the caller: a caller who gives up meanwhile (its future cancelled while the result is
// on its way), or a result dropped undelivered, has it undone, starting on that very thread, where the undo takes its
// place for the client's lock before any call made after the give-up. The undo puts the connection the connect
// replaced back, stops the new agent and reaps it, and only then hands the client's lifecycle turn on. Settled once,
// by whichever comes first.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/caller.hpp"
#include "rt/mutex.hpp"
#include "sdk/client/lifecycle.hpp"
#include "sdk/client/state.hpp"

namespace sdk {

class ConnectCall final : public Lifecycle::Handshake, public rt::Caller::Watcher {
public:
    // What settling the change takes: the client, the stream the new connection hands in once delivered, the
    // connection it replaced, and the client's lifecycle turn.
    struct Change {
        ClientSlots slots;
        UpdateReceiver stream;
        std::optional<ConnectedState> previous;
        rt::AsyncMutexGuard turn;
    };

    // A connect that watches `caller` from now on.
    static std::shared_ptr<ConnectCall> watching(rt::Caller& caller);

    // Changes the client with `make()`, which returns the Change, under the call's mutex, unless `caller` has given up
    // by then: false, and nothing changed.
    template <class Make>
    bool change(const rt::Caller& caller, Make make) {
        std::lock_guard lock(mutex_);
        if (caller.has_gone()) return false;
        change_.emplace(make());
        return true;
    }

    void caller_gone(std::uint64_t) noexcept override;
    // The result was dropped without reaching the caller.
    void undo() noexcept;
    // The result has reached the caller: the new agent's stream takes the place of the last one's, and the connection
    // it replaced runs on by itself.
    void delivered() noexcept;

private:
    std::optional<Change> take();

    std::mutex mutex_;  // held for the change, so that a give-up meanwhile finds it made
    std::optional<Change> change_;
};

}  // namespace sdk
