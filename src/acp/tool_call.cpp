/*
 * Gives the record machinery the wire tables of the three tool-call records: each entry ties a
 * struct member to its JSON key and to how that key is read. The update's flatten entry puts the
 * members of ToolCallUpdateFields beside "toolCallId" and "_meta" rather than under a key of their
 * own.
 */
#include "acp/tool_call.hpp"

#include "acp/record_table.hpp"

namespace acp {

// Only "toolCallId" and "title" are required; a missing defaulted key keeps the struct's initial
// value (Other, Pending or an empty list), and the raw input or output stays empty when absent.
ACP_DEFINE_RECORD(ToolCall, "ToolCall", required<&ToolCall::tool_call_id>("toolCallId"),
                  required<&ToolCall::title>("title"), defaulted<&ToolCall::kind>("kind"),
                  defaulted<&ToolCall::status>("status"), defaulted<&ToolCall::content>("content"),
                  defaulted<&ToolCall::locations>("locations"), optional<&ToolCall::raw_input>("rawInput"),
                  optional<&ToolCall::raw_output>("rawOutput"), meta<&ToolCall::meta>())

ACP_DEFINE_RECORD(ToolCallUpdateFields, "ToolCallUpdateFields", optional<&ToolCallUpdateFields::kind>("kind"),
                  optional<&ToolCallUpdateFields::status>("status"), optional<&ToolCallUpdateFields::title>("title"),
                  optional<&ToolCallUpdateFields::content>("content"),
                  optional<&ToolCallUpdateFields::locations>("locations"),
                  optional<&ToolCallUpdateFields::raw_input>("rawInput"),
                  optional<&ToolCallUpdateFields::raw_output>("rawOutput"))

ACP_DEFINE_RECORD(ToolCallUpdate, "ToolCallUpdate", required<&ToolCallUpdate::tool_call_id>("toolCallId"),
                  flatten<&ToolCallUpdate::fields>(), meta<&ToolCallUpdate::meta>())

}  // namespace acp
