// A tool call as the agent first reports it (`ToolCall`), and a change to one (`ToolCallUpdate`),
// which is also how a permission request names the call it asks about.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/identifier.hpp"
#include "acp/tool_call_content.hpp"
#include "acp/tool_call_kind.hpp"
#include "json/value.hpp"

namespace acp {

struct ToolCallIdTag {
    static constexpr std::string_view name = "ToolCallId";
};
using ToolCallId = Identifier<ToolCallIdTag>;

// `kind`, `status`, `content` and `locations` have defaults for a missing key, but an explicit
// null is the wrong type for them: they are defaulted, not optional.
struct ToolCall {
    ToolCallId tool_call_id;
    std::string title;
    ToolKind kind = ToolKind::Other;
    ToolCallStatus status = ToolCallStatus::Pending;
    std::vector<ToolCallContent> content;
    std::vector<ToolCallLocation> locations;
    std::optional<json::Value> raw_input;  // any JSON value but null, kept as sent
    std::optional<json::Value> raw_output;
    Meta meta;
};

// The members a tool-call update may carry; absent and null both mean "not carried".
struct ToolCallUpdateFields {
    std::optional<ToolKind> kind;
    std::optional<ToolCallStatus> status;
    std::optional<std::string> title;
    std::optional<std::vector<ToolCallContent>> content;
    std::optional<std::vector<ToolCallLocation>> locations;
    std::optional<json::Value> raw_input;
    std::optional<json::Value> raw_output;
};

// `fields` has no key of its own: its members stand beside "toolCallId" and "_meta", which is
// why the update has no array form.
struct ToolCallUpdate {
    ToolCallId tool_call_id;
    ToolCallUpdateFields fields;
    Meta meta;
};

ACP_RECORD(ToolCall);
ACP_RECORD(ToolCallUpdateFields);
ACP_RECORD(ToolCallUpdate);

}  // namespace acp
