#pragma once
// The control message format: what the SDK writes and how it recognises the agent's answers.

#include <optional>
#include <string>
#include <string_view>

namespace sdk::control {

// The "type" of the SDK's own requests, and the only one an answer from the agent may carry.
inline constexpr std::string_view request_type = "control";
inline constexpr std::string_view response_type = "control_response";

// One control message as a compact JSON object without line end, members in ascending key order:
// "data", "request_id", "subtype", "type". `data` goes in as the JSON value it holds when it is one
// JSON document, otherwise as a JSON string of its text. All arguments must be valid UTF-8.
std::string encode_control_line(std::string_view type, std::string_view request_id, std::string_view subtype,
                                std::string_view data);

// An agent line that is a control message: a JSON object whose "type" is "control" and whose
// "request_id" and "subtype" are strings.
struct ControlLine {
    std::string request_id;
    std::string subtype;
    std::string data;  // compact JSON text of "data"; "{}" when the member is absent
};

// The control message that `line` holds, or nothing when it is a conversation line (not JSON,
// nested beyond the JSON budget, not an object, or lacking one of the members above).
std::optional<ControlLine> parse_control_line(std::string_view line);

}  // namespace sdk::control
