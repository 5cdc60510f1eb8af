#pragma once
// The answer to the agent's `session/request_permission`: the client's Python permission callback decides.
#include <memory>

#include "acp/permission.hpp"
#include "py/async_call.hpp"
#include "rt/task.hpp"
#include "sdk/client/handlers.hpp"
#include "tavo/request_context.hpp"

namespace sdk {

using PermissionReply = tavo::jsonrpc::RequestContext<acp::RequestPermissionResponse>;

// With no callback stored (or None), the request is allowed. Otherwise the callback is called as
// callback(tool_name, tool_input, context) in the context of the loop that connected; what it returns is
// awaited on that loop when it is awaitable and used as it is otherwise. A result whose `reason` is None
// allows, any other `reason` refuses. The check fails closed: a callback that raises, an awaitable that
// raises or is cancelled, and a result without a readable `reason` refuse, and the exception is printed
// to standard error with the tool's name. Allowing picks the first allowing option, else the first
// option; refusing (or no options) answers `Cancelled`. The error is that of a reply that cannot be sent.
rt::Task<tavo::jsonrpc::Status> handle_permission_request(acp::RequestPermissionRequest request, PermissionReply reply,
                                                          std::shared_ptr<PermissionSlot> slot,
                                                          std::shared_ptr<const py::LoopContext> loop);

}  // namespace sdk
