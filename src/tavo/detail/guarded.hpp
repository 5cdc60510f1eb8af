#pragma once

#include "rt/task.hpp"
#include "tavo/error.hpp"

namespace tavo::jsonrpc::detail {

// Runs `task`, turning an exception that escapes it into the internal error with its text, so that a fault in
// one actor or task ends the connection instead of the run time. Cancellation still propagates: it is how a
// connection drops what it runs.
rt::Task<Status> guarded(rt::Task<Status> task);

}  // namespace tavo::jsonrpc::detail
