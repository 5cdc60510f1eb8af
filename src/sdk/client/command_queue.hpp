#pragma once
// The Python-side methods' way to the command loop: the client's command channel and the queueing of one command.
#include "rt/task.hpp"
#include "sdk/client/commands.hpp"
#include "sdk/client/state.hpp"
#include "sdk/errors/error.hpp"

namespace sdk {

// The client's command channel, or "client not connected".
rt::Task<SdkResult<CommandSender>> command_sender(const StateSlot& state);

// Queues a command; "background task closed" once the command loop has ended.
rt::Task<SdkResult<void>> queue_command(const CommandSender& tx, ClientCommand command);

}  // namespace sdk
