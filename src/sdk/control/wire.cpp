/*
 * Builds and recognises control messages, each a single JSON line. encode_control_line writes the
 * object by hand, member by member, so key order and compact form come from the appends.
 * parse_control_line rejects most lines with a text search, parses the rest, and moves the wanted
 * strings out of the parsed document it then discards.
 */
#include "sdk/control/wire.hpp"

#include "json/parse.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace sdk::control {
namespace {

void append_data(std::string& out, std::string_view data) {
    // Data that parses is written again compactly as that value, so "42" enters as the number 42;
    // text that does not parse, such as hello, enters as the string "hello".
    if (auto value = json::parse(data))
        json::write(out, *value);
    else
        json::write_string(out, data);
}

// Returns a pointer into `object` so the caller can move the string out; null when the key is
// absent or its value is not a string.
std::string* string_member(json::Value& object, std::string_view key) {
    json::Value* member = object.find(key);
    return member && member->is_string() ? &member->as_string() : nullptr;
}

}  // namespace

std::string encode_control_line(std::string_view type, std::string_view request_id, std::string_view subtype,
                                std::string_view data) {
    std::string out;
    out.reserve(64 + request_id.size() + subtype.size() + data.size());
    out += R"({"data":)";
    append_data(out, data);
    out += R"(,"request_id":)";
    json::write_string(out, request_id);
    out += R"(,"subtype":)";
    json::write_string(out, subtype);
    out += R"(,"type":)";
    json::write_string(out, type);
    out += '}';
    return out;
}

std::optional<ControlLine> parse_control_line(std::string_view line) {
    // Without a backslash every JSON string of the line is written as it reads, so a "type" of "control"
    // shows as that very text: most conversation lines are told apart without being parsed.
    if (line.find('\\') == std::string_view::npos && line.find(R"("control")") == std::string_view::npos)
        return std::nullopt;
    auto document = json::parse(line);
    if (!document || !document->is_object()) return std::nullopt;
    const std::string* type = string_member(*document, "type");
    std::string* request_id = string_member(*document, "request_id");
    std::string* subtype = string_member(*document, "subtype");
    if (!type || *type != request_type || !request_id || !subtype) return std::nullopt;
    const json::Value* data = document->find("data");
    return ControlLine{std::move(*request_id), std::move(*subtype), data ? json::to_string(*data) : std::string("{}")};
}

}  // namespace sdk::control
