#include "sdk/client/handlers.hpp"

#include "acp/permission.hpp"
#include "acp/session_notification.hpp"
#include "sdk/client/permission.hpp"
#include "sdk/client/plain/session_handlers.hpp"

namespace sdk {

void add_client_handlers(tavo::jsonrpc::ConnectionBuilder& builder, ClientHandlers handlers) {
    // The loop and its context are released with the chain, by whichever thread ends the connection; their
    // Refs take the interpreter lock for that, or leak once the interpreter is finalising.
    auto loop = std::make_shared<const py::LoopContext>(std::move(handlers.loop));
    auto permission = std::move(handlers.permission);
    builder.on_request<acp::RequestPermissionRequest>(
        [permission, loop, pending = std::move(handlers.permissions)](acp::RequestPermissionRequest request,
                                                                      PermissionReply reply) {
            return handle_permission_request(std::move(request), std::move(reply), permission, loop, pending);
        });
    builder.on_notification<acp::SessionNotification>(
        [updates = handlers.updates, running = handlers.running](acp::SessionNotification notification,
                                                                 tavo::jsonrpc::ConnectionCx) mutable {
            return handle_session_notification(std::move(notification), updates, running);
        });
    builder.on_notification<acp::AgentNotification>(
        [updates = std::move(handlers.updates), running = std::move(handlers.running)](
            acp::AgentNotification notification, tavo::jsonrpc::ConnectionCx) {
            return handle_extension_notification(std::move(notification), updates, running);
        });
}

}  // namespace sdk
