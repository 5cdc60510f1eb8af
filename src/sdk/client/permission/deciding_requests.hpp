#pragma once
// The permission requests of a client's running turn whose callback is deciding, each known by a serial that the
// callback, and every task it starts, finds in a context variable (permission.cpp). A method of the client that
// waits for the running turn, called from inside such a callback, would wait for itself: the turn waits for the
// callback. Such a call fails at once instead. Any thread: the mutex is held for a look-up or a change only.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "sdk/errors/error.hpp"

namespace sdk {

// The error of such a call.
inline SdkError waits_for_itself() {
    return SdkError::session(
        "called from inside a permission callback of the client's running turn: it would wait for that turn, which "
        "waits for the callback");
}

class DecidingRequests {
public:
    // One request being decided, for as long as the mark lives. Serials are unique in the process, so a mark of
    // one client never matches another client's requests.
    class Mark {
    public:
        explicit Mark(std::shared_ptr<DecidingRequests> all) : all_(std::move(all)), serial_(next_serial()) {
            std::lock_guard lock(all_->mutex_);
            all_->serials_.push_back(serial_);
        }
        Mark(Mark&& o) noexcept : all_(std::move(o.all_)), serial_(o.serial_) {}
        Mark& operator=(Mark&& o) noexcept {
            if (this != &o) {
                release();
                all_ = std::move(o.all_);
                serial_ = o.serial_;
            }
            return *this;
        }
        ~Mark() { release(); }
        std::uint64_t serial() const noexcept { return serial_; }

    private:
        void release() noexcept {
            if (!all_) return;  // moved from
            std::lock_guard lock(all_->mutex_);
            std::erase(all_->serials_, serial_);
            all_.reset();
        }

        std::shared_ptr<DecidingRequests> all_;
        std::uint64_t serial_;
    };

    bool contains(std::uint64_t serial) const {
        std::lock_guard lock(mutex_);
        return std::ranges::find(serials_, serial) != serials_.end();
    }

private:
    static std::uint64_t next_serial() noexcept {
        static std::atomic<std::uint64_t> next{1};
        return next.fetch_add(1, std::memory_order_relaxed);
    }

    mutable std::mutex mutex_;
    std::vector<std::uint64_t> serials_;  // one request of a connection is decided at a time
};

}  // namespace sdk
