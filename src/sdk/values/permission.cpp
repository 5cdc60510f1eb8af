#include "sdk/values/permission.hpp"

#include "py/bind.hpp"
#include "sdk/values/quoted.hpp"

namespace sdk {
namespace {

using OptText = std::optional<std::string>;

constexpr auto request_sig =
    py::signature("PermissionRequest.__new__", 2, "tool_name", "tool_input", "tool_use_id", "session_id");

py::Result<PermissionRequest> make_request(std::string tool_name, std::string tool_input, OptText tool_use_id,
                                           OptText session_id) {
    return PermissionRequest{std::move(tool_name), std::move(tool_input), std::move(tool_use_id),
                             std::move(session_id)};
}

std::string request_repr(const PermissionRequest& r) { return "PermissionRequest(tool=" + quoted(r.tool_name) + ")"; }

const PyGetSetDef request_getset[] = {
    py::readonly<&PermissionRequest::tool_name>("tool_name", "The name of the tool the agent wants to use."),
    py::readonly<&PermissionRequest::tool_input>("tool_input", "JSON-serialized tool input parameters."),
    py::readonly<&PermissionRequest::tool_use_id>("tool_use_id", "Unique identifier for this tool use invocation."),
    py::readonly<&PermissionRequest::session_id>("session_id", "Session in which the tool use occurs."),
    {},
};

constexpr auto response_sig = py::signature("PermissionResponse.__new__", 1, "decision", "reason");

py::Result<PermissionResponse> make_response(std::string decision, OptText reason) {
    return PermissionResponse{std::move(decision), std::move(reason)};
}

std::string response_repr(const PermissionResponse& r) {
    return "PermissionResponse(decision=" + quoted(r.decision) + ")";
}

const PyGetSetDef response_getset[] = {
    py::readonly<&PermissionResponse::decision>("decision", "\"allow\" or \"deny\"."),
    py::readonly<&PermissionResponse::reason>("reason", "Reason for denial (if denied)."),
    {},
};

}  // namespace
}  // namespace sdk

const py::ClassDef& py::ClassInfo<sdk::PermissionRequest>::def() {
    static const ClassDef d =
        value_class<sdk::PermissionRequest, sdk::make_request, sdk::request_sig, sdk::request_repr>(
            "PermissionRequest",
            "PermissionRequest(tool_name, tool_input, tool_use_id=None, session_id=None)\n--\n\n"
            "A permission check request sent from agent to SDK via the control protocol.",
            sdk::request_getset);
    return d;
}

const py::ClassDef& py::ClassInfo<sdk::PermissionResponse>::def() {
    static const ClassDef d =
        value_class<sdk::PermissionResponse, sdk::make_response, sdk::response_sig, sdk::response_repr>(
            "PermissionResponse",
            "PermissionResponse(decision, reason=None)\n--\n\nThe SDK's response to a permission check.",
            sdk::response_getset);
    return d;
}
