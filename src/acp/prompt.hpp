// Prompting: the "session/prompt" request with its content, and the answer that ends the turn
// with a stop reason and, optionally, token usage.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "acp/content_block.hpp"
#include "acp/record.hpp"
#include "acp/session.hpp"

namespace acp {

struct PromptRequest {
    SessionId session_id;
    std::vector<ContentBlock> prompt;
    Meta meta;

    static PromptRequest make(std::string session_id, std::vector<ContentBlock> prompt) {
        return PromptRequest{SessionId(std::move(session_id)), std::move(prompt), std::nullopt};
    }
};

// Closed: an agent's unknown stop reason fails the response.
enum class StopReason : std::uint8_t { EndTurn, MaxTokens, MaxTurnRequests, Refusal, Cancelled };

// Token counts of a turn. No `_meta`: one inside "usage" is just an unknown key.
struct Usage {
    std::uint64_t total_tokens = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::optional<std::uint64_t> thought_tokens;
    std::optional<std::uint64_t> cached_read_tokens;
    std::optional<std::uint64_t> cached_write_tokens;
};

struct PromptResponse {
    StopReason stop_reason = StopReason::EndTurn;
    std::optional<Usage> usage;
    Meta meta;
};

ACP_RECORD(PromptRequest);
ACP_ENUM(StopReason);
ACP_RECORD(Usage);
ACP_RECORD(PromptResponse);

}  // namespace acp
