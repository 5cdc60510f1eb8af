#include "sdk/client/streaming.hpp"

namespace sdk {
namespace {

rt::Task<SdkResult<void>> not_yet(const ClientSlots& slots) {
    auto state = co_await slots.state->lock();
    if (!state->connected) co_return std::unexpected(SdkError::connection("client not connected"));
    co_return std::unexpected(SdkError::connection("not implemented yet"));
}

}  // namespace

rt::Task<SdkResult<std::vector<Message>>> prompt(ClientSlots slots, PromptArgs) {
    auto r = co_await not_yet(slots);
    co_return std::unexpected(std::move(r.error()));
}

rt::Task<SdkResult<void>> send_prompt(ClientSlots slots, PromptArgs) { co_return co_await not_yet(slots); }

rt::Task<SdkResult<std::optional<SessionUpdate>>> recv_update(ClientSlots slots) {
    auto r = co_await not_yet(slots);
    co_return std::unexpected(std::move(r.error()));
}

}  // namespace sdk
