/*
 * Turns a permission request into the strings the Python callback is shown, and maps the
 * callback's allow or refuse onto one of the agent's options.
 */
#include "sdk/client/permission/permission_choice.hpp"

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
    // The first option whose kind matches the decision wins: for options [reject_once,
    // allow_always], allowing picks allow_always and refusing picks reject_once.
    auto of_the_decision = std::find_if(options.begin(), options.end(), [allow](const acp::PermissionOption& o) {
        return acp::is_allowing(o.kind) == allow;
    });
    if (of_the_decision != options.end()) return acp::RequestPermissionOutcome::selected(of_the_decision->option_id);
    // Allowing with nothing but refusing options takes the first; a refusal never picks an allowing one.
    if (allow && !options.empty()) return acp::RequestPermissionOutcome::selected(options.front().option_id);
    // Reached only by a refusal among allowing options alone, or by an empty option list.
    return acp::RequestPermissionOutcome::cancelled();
}

}  // namespace sdk
