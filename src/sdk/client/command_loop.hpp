#pragma once
// The command loop: the start-up task of a client's connection. It performs the `initialize` handshake, reports it
// to `connect`, then serves the client's commands one at a time, in the order of the command channel, until
// `Shutdown` or the end of the channel: it sends each command's request and waits for its answer before it takes the
// next, and a prompt's turn runs to its end first. Callers wait for room in the channel meanwhile. A cancel has a way
// of its own past them: a receptionist takes each as it comes and cancels the running turn of its session at once;
// a prompt called before it that the server has not taken yet was marked already (PromptBook), and its turn is
// cancelled right after its request. A command whose caller has given up is dropped unsent.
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
    CancelReceiver cancels;
    std::shared_ptr<TurnRouter> router;  // shared with the update handlers
    InitSender init;
    // The permission requests being decided, shared with the permission handler: a cancel answers them.
    std::shared_ptr<PendingPermissions> permissions = std::make_shared<PendingPermissions>();
    std::optional<rt::OneshotSender<std::monostate>> alive = std::nullopt;  // closes when both halves are gone
};

// Ends with success (the connection runs on) or with the handshake's error, which ends the connection.
rt::Task<tavo::jsonrpc::Status> client_command_loop(tavo::jsonrpc::ConnectionCx cx, CommandLoopEnds ends);

}  // namespace sdk
