#pragma once
// The one who waits for a piece of work, as the work sees it.
//
// A caller gives up from any thread (its call was cancelled, or it is over), and whoever serves the work sees that
// at once: a task's cancellation takes effect only at its next suspension point, on its own strand, which may come
// after the work has reached a step that cannot be recalled (a request sent to a peer). Such a step looks first.
// Whoever watches the caller waits on `wake`, which giving up notifies.

#include <atomic>

#include "rt/notify.hpp"

namespace rt {

class Caller {
public:
    void give_up() {
        gone_.store(true, std::memory_order_release);
        wake.notify_one();
    }
    bool has_gone() const noexcept { return gone_.load(std::memory_order_acquire); }

    Notify wake;

private:
    std::atomic<bool> gone_{false};
};

}  // namespace rt
