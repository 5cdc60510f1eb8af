#include "acp/tool_call_kind.hpp"

#include "acp/record_table.hpp"

namespace acp {

// Both are only ever read beneath a tagged enum or a flattened record, where {"edit": {}} is a
// unit written as an empty object.
ACP_DEFINE_ENUM(ToolKind, "ToolKind",
                EnumRules::null_or_empty_unit().falling_back_to(static_cast<int>(ToolKind::Other)), {"read", "Read"},
                {"edit", "Edit"}, {"delete", "Delete"}, {"move", "Move"}, {"search", "Search"}, {"execute", "Execute"},
                {"think", "Think"}, {"fetch", "Fetch"}, {"switch_mode", "SwitchMode"}, {"other", "Other"})

ACP_DEFINE_ENUM(ToolCallStatus, "ToolCallStatus", EnumRules::null_or_empty_unit(), {"pending", "Pending"},
                {"in_progress", "InProgress"}, {"completed", "Completed"}, {"failed", "Failed"})

}  // namespace acp
