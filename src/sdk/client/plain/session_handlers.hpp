#pragma once
// The connection's handlers of what the agent streams: `session/update` notifications and extension
// notifications become items on the client's update channel.
//
// Each item waits for room on the channel: while the channel is full the handler, and with it every later
// message of the connection, waits for Python to read. Items of one notification go out in order, before
// those of the next. A channel whose reader is gone takes nothing; the items are dropped and the
// connection goes on. Each item carries the turn the connection was running when its notification was
// handled (`running`; none: 0).
#include <memory>

#include "acp/session_notification.hpp"
#include "rt/task.hpp"
#include "sdk/client/update.hpp"
#include "tavo/error.hpp"

namespace sdk {

// An update of a kind, or with a content block type, that this client does not know (a newer protocol
// revision) is skipped with one line on standard error naming it.
// The items that fit go at once; the returned task only waits for room, with its own copy of the sender.
rt::Task<tavo::jsonrpc::Status> handle_session_notification(
    acp::SessionNotification notification, UpdateSender& updates,
    const std::shared_ptr<const RunningTurn>& running = nullptr);

// Only extension notifications give an item; "session/update" is claimed by the handler before.
rt::Task<tavo::jsonrpc::Status> handle_extension_notification(acp::AgentNotification notification, UpdateSender updates,
                                                              std::shared_ptr<const RunningTurn> running = nullptr);

}  // namespace sdk
