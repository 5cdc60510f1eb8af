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

// "jsonrpc" and "version": any string, null counts as absent.
Read<std::optional<std::string>> read_tag(Buffered& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return std::move(value.as_string());
  return std::unexpected(Mismatch{});
}

Read<std::optional<Id>> read_id(Buffered& value) {
  if (value.is_string()) return Id(std::move(value.as_string()));
  if (value.is_uint()) return Id(value.as_uint());
  if (value.is_null()) return std::nullopt;  // an envelope never yields a Null id
  return std::unexpected(Mismatch{});
}

Read<std::optional<Params>> read_params(Buffered& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_array() || value.is_object()) {
    auto params = Params::from_value(std::move(value).to_value());
    if (params) return std::move(*params);
  }
  return std::unexpected(Mismatch{});
}

Read<std::optional<Error>> read_error(Buffered& value) {
  if (value.is_null()) return std::nullopt;
  std::array<Buffered*, 3> slots{};  // code, message, data
  if (value.is_array()) {
    auto& items = value.as_array();
    if (items.size() != 3) return std::unexpected(Mismatch{});
    for (std::size_t i = 0; i < 3; ++i) slots[i] = &items[i];
  } else if (value.is_object()) {
    static constexpr std::array<std::string_view, 3> kNames{"code", "message", "data"};
    for (auto& member : value.as_object()) {
      for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (member.key != kNames[i]) continue;
        if (slots[i]) return std::unexpected(Mismatch{});
        slots[i] = &member.value;
      }
    }
  } else {
    return std::unexpected(Mismatch{});
  }
  auto* code = slots[0];
  auto* message = slots[1];
  if (!code || !message || !message->is_string()) return std::unexpected(Mismatch{});
  std::int64_t number;
  if (code->is_uint() && code->as_uint() <= std::numeric_limits<std::int32_t>::max()) {
    number = static_cast<std::int64_t>(code->as_uint());
  } else if (code->is_negint() && code->as_negint() >= std::numeric_limits<std::int32_t>::min()) {
    number = code->as_negint();
  } else {
    return std::unexpected(Mismatch{});
  }
  Error error(ErrorCode::from_int(static_cast<std::int32_t>(number)), std::move(message->as_string()));
  if (slots[2] && !slots[2]->is_null()) error.data = std::move(*slots[2]).to_value();
  return error;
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
  if (!tag_ok(jsonrpc) || !tag_ok(version) || !method || !method->is_string() || !params_ok(params) ||
      !id_ok(id)) {
    return std::unexpected(Mismatch{});
  }
  Request request;
  if (jsonrpc) request.jsonrpc = *read_tag(*jsonrpc);
  if (version) request.version = *read_tag(*version);
  request.method = std::move(method->as_string());
  if (params) request.params = *read_params(*params);
  if (id) request.id = *read_id(*id);
  return request;
}

Read<Response> read_response(Buffered& value) {
  static constexpr std::array<std::string_view, 5> kNames{"jsonrpc", "version", "result", "error", "id"};
  auto slots = slots_of(value, kNames);
  if (!slots) return std::unexpected(Mismatch{});
  auto [jsonrpc, version, result, error, id] = *slots;
  Response response;
  if (jsonrpc) {
    auto tag = read_tag(*jsonrpc);
    if (!tag) return std::unexpected(Mismatch{});
    response.jsonrpc = std::move(*tag);
  }
  if (version) {
    auto tag = read_tag(*version);
    if (!tag) return std::unexpected(Mismatch{});
    response.version = std::move(*tag);
  }
  if (id) {
    auto read = read_id(*id);
    if (!read) return std::unexpected(Mismatch{});
    response.id = std::move(*read);
  }
  if (error) {
    auto read = read_error(*error);
    if (!read) return std::unexpected(Mismatch{});
    response.error = std::move(*read);
  }
  // In the array form a null element stands for an absent member; in an object "result": null is a result.
  if (result && !(value.is_array() && result->is_null())) response.result = std::move(*result).to_value();
  return response;
}

}  // namespace

std::expected<Message, std::string> read_message(std::string_view line) {
  auto tree = json::parse_buffered(line);
  if (!tree) return std::unexpected(tree.error().text());
  if (auto request = read_request(*tree)) return Message(std::move(*request));
  if (auto response = read_response(*tree)) return Message(std::move(*response));
  return std::unexpected(std::string("data did not match any variant of untagged enum Message"));
}

}  // namespace tavo::jsonrpc
