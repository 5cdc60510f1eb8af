// Reading one line into the envelope. The line is parsed once into a buffered tree (input order, repeated
// keys kept, so a repeated envelope member can be refused); the request reading and then the response
// reading both work on that tree. The usual line, an object without an error member, is read through the
// reader's fast path as its top-level members with generic values instead, so that params and results are
// built once, as the generic values they end up as; the readings are the same templates over both forms.

#include <array>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include "json/parse.hpp"
#include "json/reader.hpp"
#include "tavo/message.hpp"

namespace tavo::jsonrpc {
namespace {

using json::Buffered;

// A member's value as the generic value it ends up as.
json::Value generic(Buffered&& value) { return std::move(value).to_value(); }
json::Value generic(json::Value&& value) { return std::move(value); }

// A reading that failed; its text is discarded by every caller, so none is kept.
struct Mismatch {};
template <class T>
using Read = std::expected<T, Mismatch>;

// The member readers store into `out` and report whether the value fitted (out parameters rather than
// nested optionals, which GCC 12 misreads as uninitialised).

// "jsonrpc" and "version": any string, null counts as absent.
template <class Node>
bool read_tag(Node& value, std::optional<std::string>& out) {
    if (value.is_null()) return true;
    if (!value.is_string()) return false;
    out = std::move(value.as_string());
    return true;
}

template <class Node>
bool read_id(Node& value, std::optional<Id>& out) {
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

template <class Node>
bool read_params(Node& value, std::optional<Params>& out) {
    if (value.is_null()) return true;
    if (!value.is_array() && !value.is_object()) return false;
    auto params = Params::from_value(generic(std::move(value)));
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

template <class Node>
using Slots = std::array<Node*, 5>;

// The declared members of an object in declared order. A declared member given twice fails; undeclared members
// are ignored.
template <class Member, class Node = decltype(Member::value)>
Read<Slots<Node>> slots_of_members(std::span<Member> members, const std::array<std::string_view, 5>& names) {
    Slots<Node> slots{};
    for (auto& member : members) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (member.key != names[i]) continue;
            if (slots[i]) return std::unexpected(Mismatch{});
            slots[i] = &member.value;
            break;
        }
    }
    return slots;
}

// The members of a record in declared order, from the object form or the five-element array form.
Read<Slots<Buffered>> slots_of(Buffered& value, const std::array<std::string_view, 5>& names) {
    if (value.is_array()) {
        Slots<Buffered> slots{};
        auto& items = value.as_array();
        if (items.size() != 5) return std::unexpected(Mismatch{});
        for (std::size_t i = 0; i < 5; ++i) slots[i] = &items[i];
        return slots;
    }
    if (!value.is_object()) return std::unexpected(Mismatch{});
    return slots_of_members(std::span(value.as_object()), names);
}

constexpr std::array<std::string_view, 5> kRequestNames{"jsonrpc", "version", "method", "params", "id"};
constexpr std::array<std::string_view, 5> kResponseNames{"jsonrpc", "version", "result", "error", "id"};

// Whether the declared members make a request; checked before anything is read, so a failed request reading
// leaves the tree intact for the response reading.
template <class Node>
bool request_fits(const Read<Slots<Node>>& slots) {
    if (!slots) return false;
    auto [jsonrpc, version, method, params, id] = *slots;
    auto tag_ok = [](Node* v) { return !v || v->is_null() || v->is_string(); };
    auto id_ok = [](Node* v) { return !v || v->is_null() || v->is_string() || v->is_uint(); };
    auto params_ok = [](Node* v) { return !v || v->is_null() || v->is_array() || v->is_object(); };
    return tag_ok(jsonrpc) && tag_ok(version) && method && method->is_string() && params_ok(params) && id_ok(id);
}

// Reads the members that request_fits accepted into `request`, in place.
template <class Node>
void read_request(const Slots<Node>& slots, Request& request) {
    auto [jsonrpc, version, method, params, id] = slots;
    if (jsonrpc) read_tag(*jsonrpc, request.jsonrpc);
    if (version) read_tag(*version, request.version);
    request.method = std::move(method->as_string());
    if (params) read_params(*params, request.params);
    if (id) read_id(*id, request.id);
}

// `array_form`: the record was the five-element array, where a null element stands for an absent member; in an
// object "result": null is a result. A generic error value is only ever null here (see read_members).
template <class Node>
bool read_response(const Read<Slots<Node>>& slots, bool array_form, Response& response) {
    if (!slots) return false;
    auto [jsonrpc, version, result, error, id] = *slots;
    if (jsonrpc && !read_tag(*jsonrpc, response.jsonrpc)) return false;
    if (version && !read_tag(*version, response.version)) return false;
    if (id && !read_id(*id, response.id)) return false;
    if constexpr (std::is_same_v<Node, Buffered>) {
        if (error && !read_error(*error, response.error)) return false;
    } else if (error && !error->is_null()) {
        return false;
    }
    if (result && !(array_form && result->is_null())) response.result = generic(std::move(*result));
    return true;
}

constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum Message";

using Reading = std::expected<Message, std::string>;

// A message from the members of a top-level object, values generic, read into `out` where it ends up; false
// (and `out` left empty) when the object has an error member that is not null: an error object's own members
// are checked for repeats, which needs the buffered tree.
bool read_members(std::span<json::Member> members, std::optional<Reading>& out) {
    if (auto slots = slots_of_members(members, kRequestNames); request_fits(slots)) {
        read_request(*slots, out.emplace(Message(Request()))->request());
        return true;
    }
    auto slots = slots_of_members(members, kResponseNames);
    if (slots && (*slots)[3] && !(*slots)[3]->is_null()) return false;
    auto& reading = out.emplace(Message(Response()));
    if (!read_response(slots, false, reading->response())) reading = std::unexpected(std::string(kNoVariant));
    return true;
}

}  // namespace

std::optional<std::expected<Message, std::string>> read_message_fast(json::Reader& reader, std::string_view line,
                                                                     bool padded) {
    auto root = reader.fast_parse_view(line, padded);
    if (!root) return std::nullopt;
    return read_message_fast(reader, *root, line, padded);
}

std::optional<std::expected<Message, std::string>> read_message_fast(json::Reader& reader, json::View root,
                                                                     std::string_view line, bool padded) {
    std::optional<Reading> out;
    if (auto members = reader.members_of_root(root); members && read_members(*members, out)) return out;
    if (auto tree = reader.fast_parse_buffered(line, padded)) out.emplace(message_from_tree(std::move(*tree)));
    return out;
}

std::unique_ptr<DirectNotification> read_directly(json::View root, const DirectReading& direct) {
    if (!root.is_object()) return nullptr;
    auto members = root.exact_members<3>({"jsonrpc", "method", "params"});
    if (!members) return nullptr;
    auto [jsonrpc, method, params] = *members;
    if (!jsonrpc.is_string() || !method.is_string() || method.as_string() != direct.method || !params.is_object())
        return nullptr;
    return direct.read(params);
}

std::expected<Message, std::string> read_message_exact(std::string_view line, json::Tally* tally) {
    auto tree = json::parse_buffered_exact(line, tally);
    if (!tree) return std::unexpected(tree.error().text());
    return message_from_tree(std::move(*tree));
}

std::expected<Message, std::string> read_message(std::string_view line) {
    if (auto message = read_message_fast(json::thread_reader(), line, false)) return std::move(*message);
    return read_message_exact(line);
}

std::expected<Message, std::string> message_from_tree(json::Buffered tree) {
    Reading out{Message(Request{})};
    if (auto slots = slots_of(tree, kRequestNames); request_fits(slots)) {
        read_request(*slots, out->request());
        return out;
    }
    *out = Message(Response());
    if (!read_response(slots_of(tree, kResponseNames), tree.is_array(), out->response())) {
        out = std::unexpected(std::string(kNoVariant));
    }
    return out;
}

}  // namespace tavo::jsonrpc
