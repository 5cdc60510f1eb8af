#pragma once
// How typed records plug into a connection, without pulling in the run time: a record type declares its
// method name, its conversion to a generic JSON value and, for requests, the type its reply parses into, by
// specialising one of the bindings below. Sending (ConnectionCx::send_request / send_notification) and the
// handler chain (ConnectionBuilder::on_notification / on_request) are templates over these bindings.

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "json/value.hpp"
#include "json/view.hpp"
#include "tavo/error.hpp"

namespace tavo::jsonrpc {

// --- outgoing -------------------------------------------------------------------------------------------

// Specialise for every request record Req:
//   static constexpr std::string_view method = "session/new";
//   using Response = NewSessionResponse;
//   // The record's JSON form as a generic value, or the JSON layer's error text.
//   static std::expected<json::Value, std::string> to_value(const Req&);
//   // The reply's "result" read as Response; a result that does not read is Error::parse_error().
//   static std::expected<Response, Error> parse_response(const json::Value& result);
template <class Req>
struct RequestBinding;

// Specialise for every notification record Note:
//   static constexpr std::string_view method = "session/cancel";
//   static std::expected<json::Value, std::string> to_value(const Note&);
template <class Note>
struct NotificationBinding;

template <class Req>
concept TypedRequest = requires(const Req& request, const json::Value& result) {
    { RequestBinding<Req>::method } -> std::convertible_to<std::string_view>;
    typename RequestBinding<Req>::Response;
    { RequestBinding<Req>::to_value(request) } -> std::same_as<std::expected<json::Value, std::string>>;
    {
        RequestBinding<Req>::parse_response(result)
    } -> std::same_as<std::expected<typename RequestBinding<Req>::Response, Error>>;
};

template <class Note>
concept TypedNotification = requires(const Note& notification) {
    { NotificationBinding<Note>::method } -> std::convertible_to<std::string_view>;
    { NotificationBinding<Note>::to_value(notification) } -> std::same_as<std::expected<json::Value, std::string>>;
};

// --- incoming -------------------------------------------------------------------------------------------

// What a decoder makes of an incoming notification: not one of its methods, the decoded value, or the error
// that fails the connection (for ACP records: Error::parse_error(), the decoder's own text dropped).
struct NotMine {};
template <class T>
using Decoded = std::variant<NotMine, T, Error>;

// Specialise for every notification type N that a NotificationHandler claims:
//   static constexpr std::string_view type_name = "...";   // the handler chain's description uses it
//   static Decoded<N> decode(std::string_view method, const json::Value& params);
//   static std::string debug(const N&);                    // for trace fields
template <class N>
struct NotificationDecoding;

// A decoding may also read the usual shapes of its notifications straight from the parsed line (tavo/direct.hpp):
//   static constexpr std::string_view direct_method = "session/update";  // one its decode claims
//   // Reads params of that method into `out` (default-constructed), exactly as decode would; false (and `out`
//   // left to be dropped) for any params it does not vouch for, which are then read the usual way.
//   static bool read_direct(json::View params, N& out);

// Specialise for every request type R that a RequestHandler claims:
//   static constexpr std::string_view type_name = "...";
//   static constexpr std::string_view method = "session/request_permission";  // compared as exact bytes
//   using Response = RequestPermissionResponse;
//   static std::expected<R, Error> parse_params(const json::Value& params);  // absent params arrive as null
//   // The reply's JSON form; a failure is the internal error built by Error::from_json_error.
//   static std::expected<json::Value, Error> into_result(Response&& response);
//   static std::string debug(const R&);
template <class R>
struct RequestDecoding;

template <class N>
concept DecodableNotification = requires(std::string_view method, const json::Value& params, const N& value) {
    { NotificationDecoding<N>::type_name } -> std::convertible_to<std::string_view>;
    { NotificationDecoding<N>::decode(method, params) } -> std::same_as<Decoded<N>>;
    { NotificationDecoding<N>::debug(value) } -> std::convertible_to<std::string>;
};

template <class N>
concept DirectlyReadable =
    DecodableNotification<N> && std::default_initializable<N> && requires(json::View params, N& out) {
        { NotificationDecoding<N>::direct_method } -> std::convertible_to<std::string_view>;
        { NotificationDecoding<N>::read_direct(params, out) } -> std::same_as<bool>;
    };

template <class R>
concept DecodableRequest =
    requires(const json::Value& params, const R& value, typename RequestDecoding<R>::Response&& response) {
        { RequestDecoding<R>::type_name } -> std::convertible_to<std::string_view>;
        { RequestDecoding<R>::method } -> std::convertible_to<std::string_view>;
        { RequestDecoding<R>::parse_params(params) } -> std::same_as<std::expected<R, Error>>;
        { RequestDecoding<R>::into_result(std::move(response)) } -> std::same_as<std::expected<json::Value, Error>>;
        { RequestDecoding<R>::debug(value) } -> std::convertible_to<std::string>;
    };

}  // namespace tavo::jsonrpc
