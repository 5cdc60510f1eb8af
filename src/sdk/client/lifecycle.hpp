#pragma once
// The order of one client's connects and disconnects.
//
// Each call asks for its turn on the calling thread, so that calls take effect in the order they were made, also when
// made back to back without an await between them. A call holds its turn until what it did is settled: a disconnect
// until its agent has been reaped; a connect through its handshake, and once it has changed the client, until its
// result has reached its caller or the change has been undone. A call that comes while an earlier connect still waits
// for its agent's handshake supersedes that connect rather than wait on an agent that may never answer (a connect
// without a time limit): the connect fails, and hands the turn on once its agent is gone. A connect that has changed
// the client is past that point: a later call waits for its result's way to end, which takes no longer than the
// caller's event loop takes to hand the result over.
//
// Any thread. The mutex is held for a look or a change only.
#include <memory>
#include <mutex>
#include <utility>

#include "rt/mutex.hpp"
#include "rt/notify.hpp"
#include "rt/task.hpp"

namespace sdk {

class Lifecycle {
public:
    // A connect before its change of the client: told when a later call supersedes it.
    class Handshake {
    public:
        // Completes once the connect is to stop waiting for its handshake (a permit kept for a later wait).
        rt::Task<void> interrupted() { return interrupt_.wait(); }
        void interrupt() { interrupt_.notify_one(); }

    protected:
        ~Handshake() = default;

    private:
        rt::Notify interrupt_;
    };

    // A connect (`handshake`) or a disconnect (nullptr) is called: the connect before it that has not changed the
    // client yet, if any, is superseded. The calling thread, before it asks for the turn.
    void called(std::shared_ptr<Handshake> handshake) {
        std::shared_ptr<Handshake> superseded;
        {
            std::lock_guard lock(mutex_);
            superseded = std::exchange(pending_, std::move(handshake));
        }
        if (superseded) superseded->interrupt();
    }

    bool superseded(const Handshake& handshake) {
        std::lock_guard lock(mutex_);
        return pending_.get() != &handshake;
    }

    // Whether the connect may change the client now: false once a later call has superseded it. From here on no later
    // call supersedes it; it holds the turn until its change is settled.
    bool take_effect(const Handshake& handshake) {
        std::lock_guard lock(mutex_);
        if (pending_.get() != &handshake) return false;
        pending_.reset();
        return true;
    }

    // The turn, served in the order it was asked for.
    rt::Task<rt::AsyncMutexGuard> turn() const { return turns_.lock(); }

private:
    std::mutex mutex_;
    std::shared_ptr<Handshake> pending_;  // the connect called last, until it changes the client
    rt::AsyncMutex turns_;
};

}  // namespace sdk
