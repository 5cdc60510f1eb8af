#pragma once
// SessionUpdate: one streaming update from the agent, a kind and seventeen optional strings.
// Which strings a kind carries is decided by whoever builds it (the client, for agent updates).
#include <optional>
#include <string>

#include "py/class_info.hpp"
#include "sdk/values/enums.hpp"

namespace sdk {

struct SessionUpdate {
    using Text = std::optional<std::string>;
    UpdateKind kind = UpdateKind::TextDelta;
    Text text;
    Text tool_name;
    Text tool_input;
    Text tool_use_id;
    Text error;
    Text stop_reason;
    Text tool_kind;
    Text tool_status;
    Text tool_content;
    Text tool_locations;
    Text mode_id;
    Text plan_json;
    Text config_json;
    Text commands_json;
    Text usage_json;
    Text session_info_json;
    Text rate_limit_json;
};

}  // namespace sdk

// py::wrap(SessionUpdate{...}) builds the object that recv_update returns.
template <>
struct py::ClassInfo<sdk::SessionUpdate> {
    static constexpr bool exposed = true;
    static const ClassDef& def();
};
