#pragma once
// The data side of answering a permission request: what the Python callback is told about the tool call,
// and which of the agent's options an allow or a refusal picks.
#include <string>
#include <vector>

#include "acp/permission.hpp"

namespace sdk {

struct PermissionQuestion {
    std::string tool_name;    // the tool call's title; "" without one
    std::string tool_input;   // its raw input as compact JSON text, keys in ascending order; "{}" without one
    std::string tool_use_id;  // the tool call's id
    std::string session_id;
};

PermissionQuestion permission_question(const acp::RequestPermissionRequest& request);

// Refusing is `Cancelled`. Allowing selects the first option of an allowing kind, else the first option,
// else (no options at all) is `Cancelled` too.
acp::RequestPermissionOutcome choose_outcome(bool allow, const std::vector<acp::PermissionOption>& options);

}  // namespace sdk
