#pragma once
// The client's side of the agent connection's handler chain: permission requests first, then `session/update`
// notifications, then extension notifications.
#include <memory>

#include "py/async_call.hpp"
#include "sdk/client/permission/deciding_requests.hpp"
#include "sdk/client/permission/pending_permissions.hpp"
#include "sdk/client/permission/permission_slot.hpp"
#include "sdk/client/turns/turn_router.hpp"
#include "tavo/connection.hpp"

namespace sdk {

struct ClientHandlers {
    std::shared_ptr<TurnRouter> router;          // where updates go, shared with the command loop
    std::shared_ptr<PermissionSlot> permission;  // the client's slot
    py::LoopContext loop;                        // the event loop and context captured by `connect`
    // The permission requests being decided, shared with the command loop.
    std::shared_ptr<PendingPermissions> permissions = std::make_shared<PendingPermissions>();
    std::shared_ptr<DecidingRequests> deciding;  // the client's
};

// Adds the client's handlers to the agent connection being built, in chain order.
void add_client_handlers(tavo::jsonrpc::ConnectionBuilder& builder, ClientHandlers handlers);

}  // namespace sdk
