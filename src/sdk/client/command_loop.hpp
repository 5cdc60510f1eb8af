#pragma once
// The command loop: the start-up task of a client's connection. It performs the `initialize` handshake, reports it
// to `connect`, then serves the client's commands one at a time, in the order of their calls (CommandQueue), until
// `Shutdown` or the end of the queue: it sends each command's request and waits for its answer before it takes the
// next, and a prompt's turn runs to its end first. A cancel does not wait for them: what it reached was settled in
// the queue when it was called, and what it owes the agent is done in one place as soon as it is due, by a task of its
// own whenever the queue says so, and by the loop right after each request it sends (see Desk::act).
#include <memory>
#include <optional>
#include <variant>

#include "rt/oneshot.hpp"
#include "rt/task.hpp"
#include "sdk/client/command_queue.hpp"
#include "sdk/client/commands.hpp"
#include "sdk/client/permission/pending_permissions.hpp"
#include "sdk/client/turns/turn_router.hpp"
#include "tavo/connection_cx.hpp"

namespace sdk {

struct CommandLoopEnds {
    CommandReceiver commands;
    std::shared_ptr<TurnRouter> router;  // shared with the update handlers
    InitSender init;
    // The permission requests being decided, shared with the permission handler: a cancel answers them.
    std::shared_ptr<PendingPermissions> permissions = std::make_shared<PendingPermissions>();
    std::optional<rt::OneshotSender<std::monostate>> alive = std::nullopt;  // closes when both halves are gone
};

// Ends with success (the connection runs on) or with the handshake's error, which ends the connection.
rt::Task<tavo::jsonrpc::Status> client_command_loop(tavo::jsonrpc::ConnectionCx cx, CommandLoopEnds ends);

}  // namespace sdk
