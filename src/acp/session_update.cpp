/*
 * Gives SessionUpdate its "sessionUpdate" tag and one payload spec for each of the eleven tags.
 * The entries follow the order of SessionUpdate::Kind and of the variant's alternatives. The three
 * chunk tags share ContentChunk's spec, so only an entry's position tells those kinds apart.
 */
#include "acp/session_update.hpp"

#include "acp/record_table.hpp"

namespace acp {

ACP_DEFINE_TAGGED(SessionUpdate, "SessionUpdate", "sessionUpdate", {"user_message_chunk", &Codec<ContentChunk>::spec},
                  {"agent_message_chunk", &Codec<ContentChunk>::spec},
                  {"agent_thought_chunk", &Codec<ContentChunk>::spec}, {"tool_call", &Codec<ToolCall>::spec},
                  {"tool_call_update", &Codec<ToolCallUpdate>::spec}, {"plan", &Codec<Plan>::spec},
                  {"available_commands_update", &Codec<AvailableCommandsUpdate>::spec},
                  {"current_mode_update", &Codec<CurrentModeUpdate>::spec},
                  {"config_option_update", &Codec<ConfigOptionUpdate>::spec},
                  {"session_info_update", &Codec<SessionInfoUpdate>::spec}, {"usage_update", &Codec<UsageUpdate>::spec})

}  // namespace acp
