// Reading one line into the envelope. The line is parsed once into a buffered tree (input order, repeated
// keys kept, so a repeated envelope member can be refused); the request reading and then the response
// reading both work on that tree.

#include <array>
#include <limits>

#include "json/parse.hpp"
#include "tavo/message.hpp"

namespace tavo::jsonrpc {
namespace {

using json::Buffered;

// A reading that failed; its text is discarded by every caller, so none is kept.
struct Mismatch {};
template <class T>
using Read = std::expected<T, Mismatch>;

// The member readers store into `out` and report whether the value fitted (out parameters rather than
// nested optionals, which GCC 12 misreads as uninitialised).

// "jsonrpc" and "version": any string, null counts as absent.
bool read_tag(Buffered& value, std::optional<std::string>& out) {
    if (value.is_null()) return true;
    if (!value.is_string()) return false;
    out = std::move(value.as_string());
    return true;
}

bool read_id(Buffered& value, std::optional<Id>& out) {
    if (value.is_null()) return true;  // an envelope never yields a Null id
    if (value.is_string()) {
        out.emplace(std::move(value.as_string()));
    } else if (value.is_uint()) {
        out.emplace(value.as_uint());
    } else {
        return false;
    }
    return true;
}

bool read_params(Buffered& value, std::optional<Params>& out) {
    if (value.is_null()) return true;
    if (!value.is_array() && !value.is_object()) return false;
    auto params = Params::from_value(std::move(value).to_value());
    if (!params) return false;
    out.emplace(std::move(*params));
    return true;
}

bool read_error(Buffered& value, std::optional<Error>& out) {
    if (value.is_null()) return true;
    std::array<Buffered*, 3> slots{};  // code, message, data
    if (value.is_array()) {
        auto& items = value.as_array();
        if (items.size() != 3) return false;
        for (std::size_t i = 0; i < 3; ++i) slots[i] = &items[i];
    } else if (value.is_object()) {
        static constexpr std::array<std::string_view, 3> kNames{"code", "message", "data"};
        for (auto& member : value.as_object()) {
            for (std::size_t i = 0; i < kNames.size(); ++i) {
                if (member.key != kNames[i]) continue;
                if (slots[i]) return false;
                slots[i] = &member.value;
            }
        }
    } else {
        return false;
    }
    auto* code = slots[0];
    auto* message = slots[1];
    if (!code || !message || !message->is_string()) return false;
    std::int64_t number;
    if (code->is_uint() && code->as_uint() <= std::numeric_limits<std::int32_t>::max()) {
        number = static_cast<std::int64_t>(code->as_uint());
    } else if (code->is_negint() && code->as_negint() >= std::numeric_limits<std::int32_t>::min()) {
        number = code->as_negint();
    } else {
        return false;
    }
    auto& error = out.emplace(ErrorCode::from_int(static_cast<std::int32_t>(number)), std::move(message->as_string()));
    if (slots[2] && !slots[2]->is_null()) error.data = std::move(*slots[2]).to_value();
    return true;
}

// The members of a record in declared order, from the object form or the five-element array form.
// A declared member given twice fails; undeclared members are ignored.
Read<std::array<Buffered*, 5>> slots_of(Buffered& value, const std::array<std::string_view, 5>& names) {
    std::array<Buffered*, 5> slots{};
    if (value.is_array()) {
        auto& items = value.as_array();
        if (items.size() != 5) return std::unexpected(Mismatch{});
        for (std::size_t i = 0; i < 5; ++i) slots[i] = &items[i];
        return slots;
    }
    if (!value.is_object()) return std::unexpected(Mismatch{});
    for (auto& member : value.as_object()) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (member.key != names[i]) continue;
            if (slots[i]) return std::unexpected(Mismatch{});
            slots[i] = &member.value;
            break;
        }
    }
    return slots;
}

// Reads without consuming anything unless the whole reading succeeds, so a failed request reading leaves the
// tree intact for the response reading.
Read<Request> read_request(Buffered& value) {
    static constexpr std::array<std::string_view, 5> kNames{"jsonrpc", "version", "method", "params", "id"};
    auto slots = slots_of(value, kNames);
    if (!slots) return std::unexpected(Mismatch{});
    auto [jsonrpc, version, method, params, id] = *slots;
    auto tag_ok = [](Buffered* v) { return !v || v->is_null() || v->is_string(); };
    auto id_ok = [](Buffered* v) { return !v || v->is_null() || v->is_string() || v->is_uint(); };
    auto params_ok = [](Buffered* v) { return !v || v->is_null() || v->is_array() || v->is_object(); };
    if (!tag_ok(jsonrpc) || !tag_ok(version) || !method || !method->is_string() || !params_ok(params) || !id_ok(id)) {
        return std::unexpected(Mismatch{});
    }
    Request request;
    if (jsonrpc) read_tag(*jsonrpc, request.jsonrpc);
    if (version) read_tag(*version, request.version);
    request.method = std::move(method->as_string());
    if (params) read_params(*params, request.params);
    if (id) read_id(*id, request.id);
    return request;
}

Read<Response> read_response(Buffered& value) {
    static constexpr std::array<std::string_view, 5> kNames{"jsonrpc", "version", "result", "error", "id"};
    auto slots = slots_of(value, kNames);
    if (!slots) return std::unexpected(Mismatch{});
    auto [jsonrpc, version, result, error, id] = *slots;
    Response response;
    if (jsonrpc && !read_tag(*jsonrpc, response.jsonrpc)) return std::unexpected(Mismatch{});
    if (version && !read_tag(*version, response.version)) return std::unexpected(Mismatch{});
    if (id && !read_id(*id, response.id)) return std::unexpected(Mismatch{});
    if (error && !read_error(*error, response.error)) return std::unexpected(Mismatch{});
    // In the array form a null element stands for an absent member; in an object "result": null is a result.
    if (result && !(value.is_array() && result->is_null())) response.result = std::move(*result).to_value();
    return response;
}

}  // namespace

std::expected<Message, std::string> read_message(std::string_view line) {
    auto tree = json::parse_buffered(line);
    if (!tree) return std::unexpected(tree.error().text());
    return message_from_tree(std::move(*tree));
}

std::expected<Message, std::string> message_from_tree(json::Buffered tree) {
    if (auto request = read_request(tree)) return Message(std::move(*request));
    if (auto response = read_response(tree)) return Message(std::move(*response));
    return std::unexpected(std::string("data did not match any variant of untagged enum Message"));
}

}  // namespace tavo::jsonrpc
