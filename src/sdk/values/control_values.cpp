/*
 * Gives ControlMessage and ControlResponse their Python classes. The two have the same shape: each
 * constructor takes three required strings and keeps them unchanged, each has read-only
 * attributes, and both printed forms come from one shared template. No field is parsed or checked,
 * so data can hold any text, not only valid JSON.
 */
#include "sdk/values/control_values.hpp"

#include "py/declare.hpp"
#include "sdk/values/quoted.hpp"

namespace sdk {
namespace {

// Works for any type that has request_id and subtype; data is left out of the printed form, e.g.
// ControlMessage(id="r1", subtype="can_use_tool").
template <class T>
std::string printed(std::string_view class_name, const T& m) {
    std::string s(class_name);
    s += "(id=";
    append_quoted(s, m.request_id);
    s += ", subtype=";
    append_quoted(s, m.subtype);
    s += ')';
    return s;
}

// All three arguments are required; an empty request_id or subtype is accepted unchanged.
py::Result<ControlMessage> make_message(std::string request_id, std::string subtype, std::string data) {
    return ControlMessage{std::move(request_id), std::move(subtype), std::move(data)};
}

constexpr auto message_new = py::constructor<make_message>("ControlMessage(request_id, subtype, data)",
                                                           "A control message sent between SDK and agent.");

// Passing the class name in explicitly is what lets one template serve both types.
std::string message_repr(const ControlMessage& m) { return printed("ControlMessage", m); }

// The empty entry closes the table; the reader stops at the first entry with no name.
const PyGetSetDef message_getset[] = {
    py::readonly<&ControlMessage::request_id>("request_id",
                                              "Unique request identifier for correlating requests and responses."),
    py::readonly<&ControlMessage::subtype>(
        "subtype", "Message subtype (e.g. \"can_use_tool\", \"hook_callback\", \"mcp_message\")."),
    py::readonly<&ControlMessage::data>("data", "JSON-serialized payload."),
    {},
};

// Same as make_message: nothing ties this request_id to any earlier message.
py::Result<ControlResponse> make_response(std::string request_id, std::string subtype, std::string data) {
    return ControlResponse{std::move(request_id), std::move(subtype), std::move(data)};
}

constexpr auto response_new = py::constructor<make_response>("ControlResponse(request_id, subtype, data)",
                                                             "A control response sent from SDK back to the agent.");

std::string response_repr(const ControlResponse& m) { return printed("ControlResponse", m); }

const PyGetSetDef response_getset[] = {
    py::readonly<&ControlResponse::request_id>("request_id", "Must match the ``request_id`` of the original request."),
    py::readonly<&ControlResponse::subtype>("subtype", "Response subtype (mirrors the request subtype)."),
    py::readonly<&ControlResponse::data>("data", "JSON-serialized response payload."),
    {},
};

}  // namespace
}  // namespace sdk

// Each class definition is a separate static, built on its own first call.
const py::ClassDef& py::ClassInfo<sdk::ControlMessage>::def() {
    static const ClassDef d = value_class<sdk::message_new, sdk::message_repr>(sdk::message_getset);
    return d;
}

const py::ClassDef& py::ClassInfo<sdk::ControlResponse>::def() {
    static const ClassDef d = value_class<sdk::response_new, sdk::response_repr>(sdk::response_getset);
    return d;
}
