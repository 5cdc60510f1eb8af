#pragma once
// The permission callback slot of a client: written by `set_permission_callback` and copied out by the
// permission handler at each request. Taken only with the interpreter lock held, and only to swap or copy.
#include <mutex>
#include <utility>

#include "py/object.hpp"

namespace sdk {

struct PermissionSlot {
    std::mutex mutex;
    py::Ref callback;        // empty: no callback stored, and every request is allowed
    bool collected = false;  // the client has gone, and its callback with it: every request is refused

    // Stores `next` and returns the callable it replaces, to be released after the mutex: its finaliser may
    // reach the slot again. `collecting`: the client is going (collected or dropped).
    [[nodiscard]] py::Ref exchange(py::Ref next, bool collecting = false) {
        std::lock_guard lock(mutex);
        collected = collecting;
        return std::exchange(callback, std::move(next));
    }
};

}  // namespace sdk
