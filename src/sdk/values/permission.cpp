/*
 * Gives PermissionRequest and PermissionResponse their Python classes. Each has a constructor, a
 * printed form naming one key field, and read-only attributes. The requests hold a tool name and
 * JSON input, and the responses hold a decision and an optional reason. Neither constructor
 * validates its strings: JSON input is not parsed and decision is not limited to any set of words.
 */
#include "sdk/values/permission.hpp"

#include "py/declare.hpp"
#include "sdk/values/quoted.hpp"

namespace sdk {
namespace {

using OptText = std::optional<std::string>;

// tool_name and tool_input are required; the two ids may be left out.
py::Result<PermissionRequest> make_request(std::string tool_name, std::string tool_input, OptText tool_use_id,
                                           OptText session_id) {
    return PermissionRequest{std::move(tool_name), std::move(tool_input), std::move(tool_use_id),
                             std::move(session_id)};
}

constexpr auto request_new =
    py::constructor<make_request>("PermissionRequest(tool_name, tool_input, tool_use_id=None, session_id=None)",
                                  "A permission check request sent from agent to SDK via the control protocol.");

// Only the tool name is printed, e.g. PermissionRequest(tool="read_file"); the input and ids are
// left out.
std::string request_repr(const PermissionRequest& r) { return "PermissionRequest(tool=" + quoted(r.tool_name) + ")"; }

const PyGetSetDef request_getset[] = {
    py::readonly<&PermissionRequest::tool_name>("tool_name", "The name of the tool the agent wants to use."),
    py::readonly<&PermissionRequest::tool_input>("tool_input", "JSON-serialized tool input parameters."),
    py::readonly<&PermissionRequest::tool_use_id>("tool_use_id", "Unique identifier for this tool use invocation."),
    py::readonly<&PermissionRequest::session_id>("session_id", "Session in which the tool use occurs."),
    {},
};

// Any decision text is stored, including "" or "maybe", and a reason is kept even when the
// decision is "allow".
py::Result<PermissionResponse> make_response(std::string decision, OptText reason) {
    return PermissionResponse{std::move(decision), std::move(reason)};
}

constexpr auto response_new = py::constructor<make_response>("PermissionResponse(decision, reason=None)",
                                                             "The SDK's response to a permission check.");

// For example, PermissionResponse(decision="deny"); the reason is never printed.
std::string response_repr(const PermissionResponse& r) {
    return "PermissionResponse(decision=" + quoted(r.decision) + ")";
}

// The empty entry closes the table; the reader stops at the first entry with no name.
const PyGetSetDef response_getset[] = {
    py::readonly<&PermissionResponse::decision>("decision", "\"allow\" or \"deny\"."),
    py::readonly<&PermissionResponse::reason>("reason", "Reason for denial (if denied)."),
    {},
};

}  // namespace
}  // namespace sdk

// Each class definition is a separate static, built on its own first call.
const py::ClassDef& py::ClassInfo<sdk::PermissionRequest>::def() {
    static const ClassDef d = value_class<sdk::request_new, sdk::request_repr>(sdk::request_getset);
    return d;
}

const py::ClassDef& py::ClassInfo<sdk::PermissionResponse>::def() {
    static const ClassDef d = value_class<sdk::response_new, sdk::response_repr>(sdk::response_getset);
    return d;
}
