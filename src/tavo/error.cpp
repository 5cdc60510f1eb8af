/*
 * Builds the connection layer's error values and their two text forms. I/O, JSON and
 * closed-channel failures all become an internal error (-32603) whose data holds the failure's
 * text, while invalid params carry their cause as data.
 */
#include "tavo/error.hpp"

#include "json/write.hpp"
#include "tavo/trace.hpp"

namespace tavo::jsonrpc {
namespace {

Error internal_with_text(std::string text) {
    Error error = Error::internal_error();
    // The text is stored as a JSON string value, so display() prints it as JSON after the message,
    // for example Internal error: "broken pipe".
    error.data = json::Value(std::move(text));
    return error;
}

}  // namespace

Error Error::invalid_params(std::string cause) {
    return Error(ErrorCode::InvalidParams, std::string(ErrorCode::InvalidParams.default_message()),
                 json::Value(std::move(cause)));
}

Error Error::internal_with_data(std::string text) { return internal_with_text(std::move(text)); }
Error Error::from_io(std::string text) { return internal_with_text(std::move(text)); }
Error Error::from_json_error(std::string text) { return internal_with_text(std::move(text)); }
Error Error::send_failed_receiver_gone() { return internal_with_text("send failed because receiver is gone"); }

std::string Error::display() const {
    // An empty message falls back to the decimal code, so code -32601 with message "" and no data
    // displays as -32601.
    std::string out = message.empty() ? std::to_string(code.value()) : message;
    if (data) {
        out += ": ";
        json::write(out, *data);
    }
    return out;
}

std::string Error::debug() const {
    std::string out = "Error { code: ";
    out += std::to_string(code.value());
    out += ": ";
    out += code.default_message();
    out += ", message: ";
    out += trace::quoted(message);
    out += ", data: ";
    // Data is shown through debug_value as compact JSON inside Some(...), and an absent value
    // reads None.
    out += data ? "Some(" + debug_value(*data) + ")" : "None";
    out += " }";
    return out;
}

std::string debug_value(const json::Value& value) { return json::to_string(value); }

}  // namespace tavo::jsonrpc
