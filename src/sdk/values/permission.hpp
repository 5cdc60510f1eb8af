#pragma once
// PermissionRequest and PermissionResponse: a permission check for a tool use and its answer.
#include <optional>
#include <string>

#include "py/class_info.hpp"

namespace sdk {

struct PermissionRequest {
    std::string tool_name;
    std::string tool_input;  // JSON text, not validated
    std::optional<std::string> tool_use_id;
    std::optional<std::string> session_id;
};

struct PermissionResponse {
    std::string decision;  // any text: "allow" and "deny" are conventions of the Python layer
    std::optional<std::string> reason;
};

}  // namespace sdk

template <>
struct py::ClassInfo<sdk::PermissionRequest> {
    static constexpr bool exposed = true;
    static const ClassDef& def();
};
template <>
struct py::ClassInfo<sdk::PermissionResponse> {
    static constexpr bool exposed = true;
    static const ClassDef& def();
};
