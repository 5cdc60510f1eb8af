#include "sdk/values/control_values.hpp"

#include "py/bind.hpp"
#include "sdk/values/quoted.hpp"

namespace sdk {
namespace {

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

constexpr auto message_sig = py::signature("ControlMessage.__new__", 3, "request_id", "subtype", "data");

py::Result<ControlMessage> make_message(std::string request_id, std::string subtype, std::string data) {
    return ControlMessage{std::move(request_id), std::move(subtype), std::move(data)};
}

std::string message_repr(const ControlMessage& m) { return printed("ControlMessage", m); }

const PyGetSetDef message_getset[] = {
    py::readonly<&ControlMessage::request_id>("request_id",
                                              "Unique request identifier for correlating requests and responses."),
    py::readonly<&ControlMessage::subtype>(
        "subtype", "Message subtype (e.g. \"can_use_tool\", \"hook_callback\", \"mcp_message\")."),
    py::readonly<&ControlMessage::data>("data", "JSON-serialized payload."),
    {},
};

constexpr auto response_sig = py::signature("ControlResponse.__new__", 3, "request_id", "subtype", "data");

py::Result<ControlResponse> make_response(std::string request_id, std::string subtype, std::string data) {
    return ControlResponse{std::move(request_id), std::move(subtype), std::move(data)};
}

std::string response_repr(const ControlResponse& m) { return printed("ControlResponse", m); }

const PyGetSetDef response_getset[] = {
    py::readonly<&ControlResponse::request_id>("request_id", "Must match the ``request_id`` of the original request."),
    py::readonly<&ControlResponse::subtype>("subtype", "Response subtype (mirrors the request subtype)."),
    py::readonly<&ControlResponse::data>("data", "JSON-serialized response payload."),
    {},
};

}  // namespace
}  // namespace sdk

const py::ClassDef& py::ClassInfo<sdk::ControlMessage>::def() {
    static const ClassDef d = value_class<sdk::ControlMessage, sdk::make_message, sdk::message_sig, sdk::message_repr>(
        "ControlMessage",
        "ControlMessage(request_id, subtype, data)\n--\n\nA control message sent between SDK and agent.",
        sdk::message_getset);
    return d;
}

const py::ClassDef& py::ClassInfo<sdk::ControlResponse>::def() {
    static const ClassDef d =
        value_class<sdk::ControlResponse, sdk::make_response, sdk::response_sig, sdk::response_repr>(
            "ControlResponse",
            "ControlResponse(request_id, subtype, data)\n--\n\nA control response sent from SDK back to the agent.",
            sdk::response_getset);
    return d;
}
