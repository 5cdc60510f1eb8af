// The binding of each typed client request to its ACP method and result record, in the form the
// connection layer's typed sending expects, plus the same conversions by their own names.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "acp/initialize.hpp"
#include "acp/prompt.hpp"
#include "acp/session.hpp"
#include "json/value.hpp"
#include "tavo/error.hpp"
#include "tavo/typed.hpp"
#include "tavo/untyped_message.hpp"

namespace acp {

namespace methods {
inline constexpr std::string_view initialize = "initialize";
inline constexpr std::string_view session_new = "session/new";
inline constexpr std::string_view session_load = "session/load";
inline constexpr std::string_view session_set_mode = "session/set_mode";
inline constexpr std::string_view session_prompt = "session/prompt";
inline constexpr std::string_view session_cancel = "session/cancel";
// Untyped: the client builds their params itself, with snake_case keys.
inline constexpr std::string_view session_set_config_option = "session/set_config_option";
inline constexpr std::string_view session_fork = "session/fork";
inline constexpr std::string_view session_list = "session/list";
inline constexpr std::string_view session_resume = "session/resume";
}  // namespace methods

// The params record as a generic value. Fails only for a path (a working directory, an MCP
// server's command) that is not valid UTF-8, with "path contains invalid UTF-8 characters".
std::expected<json::Value, std::string> params_value(const InitializeRequest& r);
std::expected<json::Value, std::string> params_value(const NewSessionRequest& r);
std::expected<json::Value, std::string> params_value(const LoadSessionRequest& r);
std::expected<json::Value, std::string> params_value(const SetSessionModeRequest& r);
std::expected<json::Value, std::string> params_value(const PromptRequest& r);
std::expected<json::Value, std::string> params_value(const CancelNotification& r);

// A reply's result read as T; any failure is the JSON-RPC parse error (the reader's own text is
// dropped). The method name is not used.
template <class T>
std::expected<T, tavo::jsonrpc::Error> parse_result(std::string_view method, const json::Value& result);

extern template std::expected<InitializeResponse, tavo::jsonrpc::Error> parse_result(std::string_view,
                                                                                     const json::Value&);
extern template std::expected<NewSessionResponse, tavo::jsonrpc::Error> parse_result(std::string_view,
                                                                                     const json::Value&);
extern template std::expected<LoadSessionResponse, tavo::jsonrpc::Error> parse_result(std::string_view,
                                                                                      const json::Value&);
extern template std::expected<SetSessionModeResponse, tavo::jsonrpc::Error> parse_result(std::string_view,
                                                                                         const json::Value&);
extern template std::expected<PromptResponse, tavo::jsonrpc::Error> parse_result(std::string_view, const json::Value&);

}  // namespace acp

namespace tavo::jsonrpc {

template <class Req, class Resp, const std::string_view& Method>
struct AcpRequestBinding {
    static constexpr std::string_view method = Method;
    using Response = Resp;
    static std::expected<json::Value, std::string> to_value(const Req& r) { return acp::params_value(r); }
    static std::expected<Response, Error> parse_response(const json::Value& result) {
        return acp::parse_result<Response>(method, result);
    }
};

template <>
struct RequestBinding<acp::InitializeRequest>
    : AcpRequestBinding<acp::InitializeRequest, acp::InitializeResponse, acp::methods::initialize> {};
template <>
struct RequestBinding<acp::NewSessionRequest>
    : AcpRequestBinding<acp::NewSessionRequest, acp::NewSessionResponse, acp::methods::session_new> {};
template <>
struct RequestBinding<acp::LoadSessionRequest>
    : AcpRequestBinding<acp::LoadSessionRequest, acp::LoadSessionResponse, acp::methods::session_load> {};
template <>
struct RequestBinding<acp::SetSessionModeRequest>
    : AcpRequestBinding<acp::SetSessionModeRequest, acp::SetSessionModeResponse, acp::methods::session_set_mode> {};
template <>
struct RequestBinding<acp::PromptRequest>
    : AcpRequestBinding<acp::PromptRequest, acp::PromptResponse, acp::methods::session_prompt> {};

template <>
struct NotificationBinding<acp::CancelNotification> {
    static constexpr std::string_view method = acp::methods::session_cancel;
    static std::expected<json::Value, std::string> to_value(const acp::CancelNotification& r) {
        return acp::params_value(r);
    }
};

}  // namespace tavo::jsonrpc

namespace acp {

// The request or notification as an untyped message: its method and params, or the
// invalid-params error when the params cannot be written.
template <class Req>
std::expected<tavo::jsonrpc::UntypedMessage, tavo::jsonrpc::Error> to_untyped_message(const Req& r) {
    if constexpr (tavo::jsonrpc::TypedRequest<Req>) {
        return tavo::jsonrpc::UntypedMessage::from_conversion(tavo::jsonrpc::RequestBinding<Req>::method,
                                                              params_value(r));
    } else {
        return tavo::jsonrpc::UntypedMessage::from_conversion(tavo::jsonrpc::NotificationBinding<Req>::method,
                                                              params_value(r));
    }
}

}  // namespace acp
