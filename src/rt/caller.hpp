#pragma once
// The one who waits for a piece of work, as the work sees it.
//
// A caller gives up from any thread (its call was cancelled, or it is over), and whoever serves the work sees that
// at once: a task's cancellation takes effect only at its next suspension point, on its own strand, which may come
// after the work has reached a step that cannot be recalled (a request sent to a peer). Such a step looks first.
// Whoever watches the caller while it serves the work waits on `wake`, which giving up notifies. Whoever merely
// holds the work for later (a queue) is told instead, so that the work leaves at once with all it holds (Watcher).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "rt/notify.hpp"

namespace rt {

class Caller {
public:
    // Holds a caller's work until it is served. Told on the thread that gives the caller up, with the key the work
    // was watched under; it must neither wait nor call back into the caller there.
    class Watcher {
    public:
        virtual void caller_gone(std::uint64_t key) noexcept = 0;

    protected:
        ~Watcher() = default;
    };

    void give_up() {
        std::weak_ptr<Watcher> watcher;
        std::uint64_t key;
        {
            std::lock_guard lock(mutex_);
            gone_.store(true, std::memory_order_release);
            watcher = std::exchange(watcher_, {});
            key = key_;
        }
        if (auto holder = watcher.lock()) holder->caller_gone(key);
        wake.notify_one();
    }
    bool has_gone() const noexcept { return gone_.load(std::memory_order_acquire); }

    // `watcher` holds the work under `key` from now on, in place of whoever held it before; false, and nothing
    // kept, when the caller has given up already.
    bool watch(std::weak_ptr<Watcher> watcher, std::uint64_t key) {
        std::lock_guard lock(mutex_);
        if (gone_.load(std::memory_order_relaxed)) return false;
        watcher_ = std::move(watcher);
        key_ = key;
        return true;
    }

    Notify wake;

private:
    std::mutex mutex_;  // held for the hand-over of the watch only
    std::weak_ptr<Watcher> watcher_;
    std::uint64_t key_ = 0;
    std::atomic<bool> gone_{false};
};

}  // namespace rt
