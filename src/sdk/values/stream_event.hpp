#pragma once
// StreamEvent: one streaming event of a query, with its identifier, session and JSON payload.
#include <string>

#include "py/class_info.hpp"

namespace sdk {

struct StreamEvent {
    std::string uuid;  // not validated as a UUID
    std::string session_id;
    std::string event;  // JSON text, not validated
};

}  // namespace sdk

template <>
struct py::ClassInfo<sdk::StreamEvent> {
    static constexpr bool exposed = true;
    static const ClassDef& def();
};
