/*
 * Registers the read and write tables for the prompt request, the stop reason enum, and the prompt
 * response with its token usage. Usage requires its three main totals. The thought and cache
 * counts, and the response's usage, are optional, each declared with WhenAbsent::Null. Stop
 * reasons follow the same null-unit rules as permission option kinds.
 */
#include "acp/prompt.hpp"

#include "acp/record_table.hpp"

namespace acp {

ACP_DEFINE_RECORD(PromptRequest, "PromptRequest", required<&PromptRequest::session_id>("sessionId"),
                  required<&PromptRequest::prompt>("prompt"), meta<&PromptRequest::meta>());

ACP_DEFINE_ENUM(StopReason, "StopReason", EnumRules::null_unit(), {"end_turn", "EndTurn"}, {"max_tokens", "MaxTokens"},
                {"max_turn_requests", "MaxTurnRequests"}, {"refusal", "Refusal"}, {"cancelled", "Cancelled"});

ACP_DEFINE_RECORD(Usage, "Usage", required<&Usage::total_tokens>("totalTokens"),
                  required<&Usage::input_tokens>("inputTokens"), required<&Usage::output_tokens>("outputTokens"),
                  optional<&Usage::thought_tokens>("thoughtTokens", WhenAbsent::Null),
                  optional<&Usage::cached_read_tokens>("cachedReadTokens", WhenAbsent::Null),
                  optional<&Usage::cached_write_tokens>("cachedWriteTokens", WhenAbsent::Null));

ACP_DEFINE_RECORD(PromptResponse, "PromptResponse", required<&PromptResponse::stop_reason>("stopReason"),
                  optional<&PromptResponse::usage>("usage", WhenAbsent::Null), meta<&PromptResponse::meta>());

}  // namespace acp
