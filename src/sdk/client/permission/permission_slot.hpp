#pragma once
// The permission callback slot of a client: written by `set_permission_callback` and copied out by the
// permission handler at each request. Taken only with the interpreter lock held, and only to swap or copy.
#include <mutex>

#include "py/object.hpp"

namespace sdk {

struct PermissionSlot {
    std::mutex mutex;
    py::Ref callback;  // empty: no callback stored
};

}  // namespace sdk
