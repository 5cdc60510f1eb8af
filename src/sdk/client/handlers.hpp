#pragma once
// The client's side of the agent connection's handler chain: permission requests first, then
// `session/update` notifications, then extension notifications.
#include <memory>
#include <mutex>

#include "py/async_call.hpp"
#include "py/object.hpp"
#include "sdk/client/pending_permissions.hpp"
#include "sdk/client/update.hpp"
#include "tavo/connection.hpp"

namespace sdk {

// The permission callback slot of a client: written by `set_permission_callback` and copied out by the
// permission handler at each request. Taken only with the interpreter lock held, and only to swap or copy.
struct PermissionSlot {
    std::mutex mutex;
    py::Ref callback;  // empty: no callback stored
};

struct ClientHandlers {
    UpdateSender updates;                                  // the update channel, shared with the command loop
    std::shared_ptr<PermissionSlot> permission;            // the client's slot
    py::LoopContext loop;                                  // the event loop and context captured by `connect`
    std::shared_ptr<const RunningTurn> running = nullptr;  // the turn the connection runs, from its command loop
    std::shared_ptr<PendingPermissions> permissions = std::make_shared<PendingPermissions>();  // shared with it too
};

// Adds the client's handlers to the agent connection being built, in chain order.
void add_client_handlers(tavo::jsonrpc::ConnectionBuilder& builder, ClientHandlers handlers);

}  // namespace sdk
