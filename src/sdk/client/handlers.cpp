#include "sdk/client/handlers.hpp"

#include "acp/permission.hpp"
#include "acp/session_notification.hpp"
#include "sdk/client/permission/permission.hpp"
#include "sdk/client/turns/session_handlers.hpp"

namespace sdk {

void add_client_handlers(tavo::jsonrpc::ConnectionBuilder& builder, ClientHandlers handlers) {
    // The loop and its context are released with the chain, by whichever thread ends the connection; their
    // Refs take the interpreter lock for that, or leak once the interpreter is finalising.
    auto loop = std::make_shared<const py::LoopContext>(std::move(handlers.loop));
    builder.on_request<acp::RequestPermissionRequest>(
        [permission = std::move(handlers.permission), loop, pending = std::move(handlers.permissions),
         deciding = std::move(handlers.deciding)](acp::RequestPermissionRequest request, PermissionReply reply) {
            return handle_permission_request(std::move(request), std::move(reply), permission, loop, pending, deciding);
        });
    builder.on_notification<acp::SessionNotification>(
        [router = handlers.router](acp::SessionNotification notification, tavo::jsonrpc::ConnectionCx cx) {
            return handle_session_notification(std::move(notification), router, cx);
        });
    builder.on_notification<acp::AgentNotification>(
        [router = std::move(handlers.router)](acp::AgentNotification notification, tavo::jsonrpc::ConnectionCx cx) {
            return handle_extension_notification(std::move(notification), router, cx);
        });
}

}  // namespace sdk
