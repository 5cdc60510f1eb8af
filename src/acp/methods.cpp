/*
 * Implements the params conversions and result readers declared with the ACP method bindings. The
 * two session requests that carry paths check the working directory and each program server's
 * command for valid UTF-8 before writing. The other requests convert directly. parse_result reads
 * a reply into its response record, and is instantiated here for the five typed responses.
 */
#include "acp/methods.hpp"

#include "text/utf8.hpp"

namespace acp {
namespace {

constexpr std::string_view invalid_path = "path contains invalid UTF-8 characters";

// Paths are written as text; one that is not UTF-8 cannot be, and must not reach the writer.
bool servers_have_text_paths(const std::vector<McpServer>& servers) {
    for (const McpServer& server : servers) {
        // HTTP and SSE servers carry no command, so only stdio entries are checked; an empty list
        // passes.
        const auto* stdio = std::get_if<McpServerStdio>(&server.value);
        if (stdio != nullptr && !text::is_valid_utf8(stdio->command)) return false;
    }
    return true;
}

}  // namespace

std::expected<json::Value, std::string> params_value(const InitializeRequest& r) { return to_value(r); }

std::expected<json::Value, std::string> params_value(const NewSessionRequest& r) {
    // The check runs before to_value, so an invalid path never reaches the writer.
    if (!text::is_valid_utf8(r.cwd) || !servers_have_text_paths(r.mcp_servers)) {
        return std::unexpected(std::string(invalid_path));
    }
    return to_value(r);
}

std::expected<json::Value, std::string> params_value(const LoadSessionRequest& r) {
    if (!text::is_valid_utf8(r.cwd) || !servers_have_text_paths(r.mcp_servers)) {
        return std::unexpected(std::string(invalid_path));
    }
    return to_value(r);
}

std::expected<json::Value, std::string> params_value(const SetSessionModeRequest& r) { return to_value(r); }

std::expected<json::Value, std::string> params_value(const PromptRequest& r) { return to_value(r); }

std::expected<json::Value, std::string> params_value(const CancelNotification& r) { return to_value(r); }

template <class T>
std::expected<T, tavo::jsonrpc::Error> parse_result(std::string_view, const json::Value& result) {
    Result<T> read = from_value<T>(result);
    if (!read) return std::unexpected(tavo::jsonrpc::Error::parse_error());
    return std::move(*read);
}

// Each instantiation must match an extern declaration in the header, or users of that response
// fail to link.
template std::expected<InitializeResponse, tavo::jsonrpc::Error> parse_result(std::string_view, const json::Value&);
template std::expected<NewSessionResponse, tavo::jsonrpc::Error> parse_result(std::string_view, const json::Value&);
template std::expected<LoadSessionResponse, tavo::jsonrpc::Error> parse_result(std::string_view, const json::Value&);
template std::expected<SetSessionModeResponse, tavo::jsonrpc::Error> parse_result(std::string_view, const json::Value&);
template std::expected<PromptResponse, tavo::jsonrpc::Error> parse_result(std::string_view, const json::Value&);

}  // namespace acp
