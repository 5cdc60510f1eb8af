#pragma once
// The connection's handlers of what the agent streams: `session/update` notifications and extension notifications
// become update items, which the turn router takes where they belong.
//
// The items of one notification keep their order, before those of the next: once one has to wait for room on the
// stream, the handler, and with it every later message of the connection, waits for Python to read.
#include <memory>

#include "acp/session_notification.hpp"
#include "rt/task.hpp"
#include "sdk/client/turns/turn_router.hpp"
#include "tavo/connection_cx.hpp"
#include "tavo/error.hpp"

namespace sdk {

// An update of a kind, or with a content block type, that this client does not know (a newer protocol revision) is
// skipped with one line on standard error naming it. Updates that the router drops are reported by a task of the
// connection's (`cx`), should the run of drops last.
rt::Task<tavo::jsonrpc::Status> handle_session_notification(acp::SessionNotification notification,
                                                            const std::shared_ptr<TurnRouter>& router,
                                                            const tavo::jsonrpc::ConnectionCx& cx);

// Only extension notifications give an item; "session/update" is claimed by the handler before.
rt::Task<tavo::jsonrpc::Status> handle_extension_notification(acp::AgentNotification notification,
                                                              const std::shared_ptr<TurnRouter>& router,
                                                              tavo::jsonrpc::ConnectionCx cx);

}  // namespace sdk
