#include "sdk/client/command_queue.hpp"

#include <utility>

namespace sdk {

rt::Task<SdkResult<CommandSender>> command_sender(const StateSlot& state) {
    auto s = co_await state->lock();
    if (!s->connected) co_return std::unexpected(SdkError::connection("client not connected"));
    co_return s->connected->command_tx;
}

rt::Task<SdkResult<void>> queue_command(const CommandSender& tx, ClientCommand command) {
    auto sent = co_await tx.send(std::move(command));
    if (!sent) co_return std::unexpected(SdkError::connection("background task closed"));
    co_return SdkResult<void>();
}

}  // namespace sdk
