#pragma once
// Prompts and the stream of updates: `prompt` awaits a whole turn, `send_prompt` starts one, and
// `recv_update` hands out its updates one at a time.
#include <optional>
#include <string>
#include <vector>

#include "rt/task.hpp"
#include "sdk/client/state.hpp"
#include "sdk/errors/error.hpp"
#include "sdk/values/message.hpp"
#include "sdk/values/session_update.hpp"

namespace sdk {

struct PromptArgs {
    std::string text;
    std::optional<std::string> session_id;
    std::optional<std::string> content_json;
};

rt::Task<SdkResult<std::vector<Message>>> prompt(ClientSlots slots, PromptArgs args);
rt::Task<SdkResult<void>> send_prompt(ClientSlots slots, PromptArgs args);
rt::Task<SdkResult<std::optional<SessionUpdate>>> recv_update(ClientSlots slots);

}  // namespace sdk
