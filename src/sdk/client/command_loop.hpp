#pragma once
// The command loop: the start-up task of a client's connection. It performs the `initialize` handshake,
// reports it to `connect`, then serves the client's commands one at a time until `Shutdown` or the end of
// the command channel. While a prompt's response is awaited it still takes commands: a `Cancel` goes to
// the agent at once, the others wait, in order, for the end of the turn.
#include <memory>
#include <optional>
#include <variant>

#include "rt/task.hpp"
#include "sdk/client/commands.hpp"
#include "sdk/client/pending_permissions.hpp"
#include "sdk/client/update.hpp"
#include "tavo/connection_cx.hpp"

namespace sdk {

struct CommandLoopEnds {
    CommandReceiver commands;
    UpdateSender updates;  // for the end of each turn
    InitSender init;
    std::shared_ptr<TurnCounter> turns = std::make_shared<TurnCounter>(0);    // the client's
    std::shared_ptr<RunningTurn> running = std::make_shared<RunningTurn>(0);  // shared with the update handlers
    // The permission requests being decided, shared with the permission handler: a cancel answers them.
    std::shared_ptr<PendingPermissions> permissions = std::make_shared<PendingPermissions>();
    std::optional<rt::OneshotSender<std::monostate>> alive = std::nullopt;  // closes when the loop's frame is gone
};

// Ends with success (the connection runs on) or with the handshake's error, which ends the connection.
rt::Task<tavo::jsonrpc::Status> client_command_loop(tavo::jsonrpc::ConnectionCx cx, CommandLoopEnds ends);

}  // namespace sdk
