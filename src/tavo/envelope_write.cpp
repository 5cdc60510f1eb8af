// Writing the envelope as compact JSON, straight into the caller's buffer.

#include "json/write.hpp"
#include "tavo/message.hpp"

namespace tavo::jsonrpc {
namespace {

// Writes `"key":` preceded by a comma unless it is the first member.
void key(std::string& out, bool& first, std::string_view name) {
    // `first` is shared by every member of one object, so only the first key written goes without
    // a leading comma; callers set it true right after the opening brace.
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(name);
    out += "\":";
}

void write_optional_string(std::string& out, bool& first, std::string_view name,
                           const std::optional<std::string>& value) {
    // An absent value writes nothing, not even the key, and leaves `first` unchanged, so the next
    // member still counts as first when nothing came before.
    if (!value) return;
    key(out, first, name);
    json::write_string(out, *value);
}

void write_params(std::string& out, const Params& params) {
    // Positional params become a JSON array of values in order; otherwise the params are written
    // as an object whose members keep their stored order, and an empty list gives [] or {}.
    if (params.is_array()) {
        out.push_back('[');
        bool first = true;
        for (const auto& item : params.array()) {
            if (!first) out.push_back(',');
            first = false;
            json::write(out, item);
        }
        out.push_back(']');
    } else {
        out.push_back('{');
        bool first = true;
        for (const auto& member : params.object()) {
            if (!first) out.push_back(',');
            first = false;
            json::write_string(out, member.key);
            out.push_back(':');
            json::write(out, member.value);
        }
        out.push_back('}');
    }
}

}  // namespace

Request Request::make(std::string method, std::optional<Params> params, std::optional<Id> id) {
    // Every built request carries jsonrpc "2.0" and no version field, so make("ping", no params,
    // Id 7) is written as {"jsonrpc":"2.0","method":"ping","id":7}.
    return Request{std::string("2.0"), std::nullopt, std::move(method), std::move(params), std::move(id)};
}

Response Response::success(json::Value result, Id id) {
    return Response{std::string("2.0"), std::nullopt, std::move(result), std::nullopt, std::move(id)};
}

Response Response::failure(Error error, std::optional<Id> id) {
    return Response{std::string("2.0"), std::nullopt, std::nullopt, std::move(error), std::move(id)};
}

void write_id(std::string& out, const Id& id) {
    // An id that is neither string nor number is written as the literal null, and numbers go
    // through the unsigned writer.
    if (id.is_string()) {
        json::write_string(out, id.string());
    } else if (id.is_number()) {
        json::write_uint(out, id.number());
    } else {
        out += "null";
    }
}

void write_error(std::string& out, const Error& error) {
    // Code and message are always written, in that order, with data after them only when present,
    // for example {"code":-32601,"message":"Method not found"}.
    out += "{\"code\":";
    json::write_int(out, error.code.value());
    out += ",\"message\":";
    json::write_string(out, error.message);
    if (error.data) {
        out += ",\"data\":";
        json::write(out, *error.data);
    }
    out.push_back('}');
}

void write_request(std::string& out, const Request& request) {
    bool first = true;
    out.push_back('{');
    write_optional_string(out, first, "jsonrpc", request.jsonrpc);
    write_optional_string(out, first, "version", request.version);
    // The method is always written; when both version fields are absent it is the first member and
    // takes no comma.
    key(out, first, "method");
    json::write_string(out, request.method);
    if (request.params) {
        key(out, first, "params");
        write_params(out, *request.params);
    }
    if (request.id) {
        key(out, first, "id");
        write_id(out, *request.id);
    }
    out.push_back('}');
}

void write_response(std::string& out, const Response& response) {
    bool first = true;
    out.push_back('{');
    write_optional_string(out, first, "jsonrpc", response.jsonrpc);
    write_optional_string(out, first, "version", response.version);
    if (response.result) {
        key(out, first, "result");
        json::write(out, *response.result);
    }
    if (response.error) {
        key(out, first, "error");
        write_error(out, *response.error);
    }
    // An absent id leaves the id member out rather than writing null; only an Id holding null is
    // written as null.
    if (response.id) {
        key(out, first, "id");
        write_id(out, *response.id);
    }
    out.push_back('}');
}

void write_message(std::string& out, const Message& message) {
    // Anything that is not a request is written as a response.
    if (message.is_request()) {
        write_request(out, message.request());
    } else {
        write_response(out, message.response());
    }
}

}  // namespace tavo::jsonrpc
