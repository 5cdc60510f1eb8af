#pragma once
// ControlMessage and ControlResponse: value holders of the Python layer for control-protocol
// messages (the control protocol itself takes plain strings).
#include <string>

#include "py/class_info.hpp"

namespace sdk {

struct ControlMessage {
    std::string request_id;
    std::string subtype;
    std::string data;  // JSON text, not validated
};

struct ControlResponse {
    std::string request_id;
    std::string subtype;
    std::string data;  // JSON text, not validated
};

}  // namespace sdk

template <>
struct py::ClassInfo<sdk::ControlMessage> {
    static constexpr bool exposed = true;
    static const ClassDef& def();
};
template <>
struct py::ClassInfo<sdk::ControlResponse> {
    static constexpr bool exposed = true;
    static const ClassDef& def();
};
