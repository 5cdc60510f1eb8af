#pragma once
// The command loop: the start-up task of a client's connection. It performs the `initialize` handshake, reports it
// to `connect`, then serves the client's commands one at a time until `Shutdown` or the end of the command channel.
// It runs in two halves: a receptionist takes the commands as they come, so that a `Cancel` reaches the turns of its
// session that run or wait (at once, or right after the waiting prompt's request), and hands the others, in order, to
// the server, which sends each command's request and waits for its answer before it takes the next.
#include <memory>
#include <optional>
#include <variant>

#include "rt/oneshot.hpp"
#include "rt/task.hpp"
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
