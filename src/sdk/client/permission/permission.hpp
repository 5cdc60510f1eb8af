#pragma once
// The answer to the agent's `session/request_permission`: the client's Python permission callback decides.
#include <memory>

#include "acp/permission.hpp"
#include "py/async_call.hpp"
#include "rt/task.hpp"
#include "sdk/client/permission/deciding_requests.hpp"
#include "sdk/client/permission/pending_permissions.hpp"
#include "sdk/client/permission/permission_slot.hpp"
#include "tavo/request_context.hpp"

namespace sdk {

using PermissionReply = tavo::jsonrpc::RequestContext<acp::RequestPermissionResponse>;

// With no callback stored (or None), the request is allowed. Otherwise the callback is called as
// callback(tool_name, tool_input, context) in the context of the loop that connected; what it returns is
// awaited on that loop when it is awaitable and used as it is otherwise. A result refuses when its `reason`
// is not None or its `decision` is "deny"; otherwise it allows. The check fails closed: a callback that
// raises, an awaitable that raises or is cancelled, and a result without a readable `reason` refuse, and the
// exception is printed to standard error with the tool's name. The option chosen: choose_outcome.
// While the callback decides, the request is in `pending`: a cancellation of its session answers it with
// `Cancelled` at once, cancels the callback's awaitable and drops what the callback gives later; one that comes
// before the callback is called keeps it from being called. A request of a session whose turn is cancelled is
// answered `Cancelled` without calling the callback.
// A request of the running turn is in `deciding` until it is answered or called off, and the callback runs in a
// context that says so (called_while_deciding): a task the callback started waits for the turn as usual from then on.
// The error is that of a reply that cannot be sent.
rt::Task<tavo::jsonrpc::Status> handle_permission_request(acp::RequestPermissionRequest request, PermissionReply reply,
                                                          std::shared_ptr<PermissionSlot> slot,
                                                          std::shared_ptr<const py::LoopContext> loop,
                                                          std::shared_ptr<PendingPermissions> pending,
                                                          std::shared_ptr<DecidingRequests> deciding);

// Whether the calling context is inside the callback (or a task it started) of one of `deciding`'s requests that is
// still being decided (lock held).
py::Result<bool> called_while_deciding(const DecidingRequests& deciding);

}  // namespace sdk
