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

// Allowing selects the first option of an allowing kind, else the first option. Refusing selects the first
// option of a refusing kind (reject_once or reject_always): the agent is told that the user declined.
// `Cancelled`, which tells the agent that its turn was cancelled, answers only what no option fits: a refusal
// among allowing options alone, or no options at all.
acp::RequestPermissionOutcome choose_outcome(bool allow, const std::vector<acp::PermissionOption>& options);

}  // namespace sdk
