/*
 * Turns a permission request into the strings the Python callback is shown, and maps its decision
 * onto the agent's options, where only an allow can select one.
 */
#include "sdk/client/plain/permission_choice.hpp"

#include <algorithm>

#include "json/write.hpp"

namespace sdk {

PermissionQuestion permission_question(const acp::RequestPermissionRequest& request) {
    const acp::ToolCallUpdateFields& fields = request.tool_call.fields;
    return PermissionQuestion{fields.title.value_or(std::string()),
                              fields.raw_input ? json::to_string(*fields.raw_input) : std::string("{}"),
                              std::string(request.tool_call.tool_call_id.str()), std::string(request.session_id.str())};
}

acp::RequestPermissionOutcome choose_outcome(bool allow, const std::vector<acp::PermissionOption>& options) {
    if (!allow || options.empty()) return acp::RequestPermissionOutcome::cancelled();
    auto allowing = std::find_if(options.begin(), options.end(),
                                 [](const acp::PermissionOption& o) { return acp::is_allowing(o.kind); });
    // For options [reject_once, reject_always], with no allowing kind, allowing falls back to
    // reject_once, the first; with [reject_once, allow_once] it picks allow_once.
    const acp::PermissionOption& chosen = allowing != options.end() ? *allowing : options.front();
    return acp::RequestPermissionOutcome::selected(chosen.option_id);
}

}  // namespace sdk
