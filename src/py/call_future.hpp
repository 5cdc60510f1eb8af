#pragma once
// The future of an awaitable call whose operation watches its caller (WatchesCaller): asyncio's Future, whose
// cancel() gives the caller up as it cancels; a cancel that is refused, or finds the future done, gives nothing up.
// asyncio runs a future's done-callbacks only at its loop's next turn, and Python code may see the future cancelled
// before that (a gather of futures done already completes at once), so the bridge's done-callback would be too late
// to tell the native side that nobody waits any more.
// Internal to the bridge.
#include "py/error.hpp"
#include "py/object.hpp"

namespace py::async_detail {

// A new such future of the running loop (lock held).
Result<Object> new_call_future();

}  // namespace py::async_detail
