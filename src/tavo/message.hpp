#pragma once
// The JSON-RPC 2.0 envelope: one wire message is a request (a notification when it has no id) or a response.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/buffered.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "tavo/direct.hpp"
#include "tavo/error.hpp"
#include "tavo/id.hpp"
#include "tavo/params.hpp"

namespace tavo::jsonrpc {

struct Request {
    std::optional<std::string> jsonrpc;
    std::optional<std::string> version;
    std::string method;
    std::optional<Params> params;
    std::optional<Id> id;  // absent: a notification

    // "jsonrpc" "2.0", no "version".
    static Request make(std::string method, std::optional<Params> params, std::optional<Id> id);

    bool is_notification() const { return !id.has_value(); }
    friend bool operator==(const Request&, const Request&) = default;
};

struct Response {
    std::optional<std::string> jsonrpc;
    std::optional<std::string> version;
    std::optional<json::Value> result;  // a present null result is a result
    std::optional<Error> error;
    std::optional<Id> id;

    static Response success(json::Value result, Id id);
    // Without an id the written response has no "id" member at all.
    static Response failure(Error error, std::optional<Id> id);

    friend bool operator==(const Response&, const Response&) = default;
};

struct Message {
    std::variant<Request, Response> value;

    Message(Request request) : value(std::move(request)) {}
    Message(Response response) : value(std::move(response)) {}

    bool is_request() const { return std::holds_alternative<Request>(value); }
    Request& request() { return std::get<Request>(value); }
    const Request& request() const { return std::get<Request>(value); }
    Response& response() { return std::get<Response>(value); }
    const Response& response() const { return std::get<Response>(value); }

    friend bool operator==(const Message&, const Message&) = default;
};

// Reads one line of text (the fast path where it can, else the exact path; the same result either way). The
// failure text is the reader's own and is not relied on by callers.
std::expected<Message, std::string> read_message(std::string_view line);
// The same from the line's buffered tree.
std::expected<Message, std::string> message_from_tree(json::Buffered tree);
// The same through `reader`'s fast path alone: nullopt where it refuses the line, which the exact path then reads
// (read_message_exact). `padded`: see json::Reader.
std::optional<std::expected<Message, std::string>> read_message_fast(json::Reader& reader, std::string_view line,
                                                                     bool padded);
// The same for a line whose root `reader`'s fast path has just given as a view.
std::optional<std::expected<Message, std::string>> read_message_fast(json::Reader& reader, json::View root,
                                                                     std::string_view line, bool padded);
// The notification `direct` reads from a line whose root `reader`'s fast path has just given as a view; nullptr
// where it does not read it. Only the plainest envelope is read so, {"jsonrpc": <string>, "method": <its method>,
// "params": {...}} with no other member, which the usual reading takes for a notification of that method.
std::unique_ptr<DirectNotification> read_directly(json::View root, const DirectReading& direct);
// The exact path alone; `tally`, when given, receives what the line's tree held.
std::expected<Message, std::string> read_message_exact(std::string_view line, json::Tally* tally = nullptr);

// Appends the compact JSON text of a message (no line end). Cannot fail: values hold only finite floats and
// valid UTF-8.
void write_message(std::string& out, const Message& message);
void write_request(std::string& out, const Request& request);
void write_response(std::string& out, const Response& response);
void write_error(std::string& out, const Error& error);
void write_id(std::string& out, const Id& id);

}  // namespace tavo::jsonrpc
