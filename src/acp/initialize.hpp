// The handshake: the "initialize" request with the client's capabilities and identity, and the
// agent's answer with its capabilities, authentication methods and identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "acp/identifier.hpp"
#include "acp/record.hpp"

namespace acp {

// An unsigned 16-bit protocol version. Read from a number up to 65535 or from any string, which
// counts as version 0 (agents that announce a textual version predate the numbered ones).
struct ProtocolVersion {
    std::uint16_t value = 0;
    friend bool operator==(ProtocolVersion, ProtocolVersion) = default;
};

// The name, optional title and version of a peer.
struct Implementation {
    std::string name;
    std::optional<std::string> title;  // written as null when absent
    std::string version;
    Meta meta;

    static Implementation make(std::string name, std::string version) {
        return Implementation{std::move(name), std::nullopt, std::move(version), std::nullopt};
    }
};

struct FileSystemCapability {
    bool read_text_file = false;
    bool write_text_file = false;
    Meta meta;
};

struct ClientCapabilities {
    FileSystemCapability fs;
    bool terminal = false;
    Meta meta;
};

struct InitializeRequest {
    ProtocolVersion protocol_version;
    ClientCapabilities client_capabilities;
    std::optional<Implementation> client_info;  // left out when absent
    Meta meta;

    // The request with its client information replaced.
    InitializeRequest with_client_info(Implementation info) && {
        client_info = std::move(info);
        return std::move(*this);
    }
};

struct PromptCapabilities {
    bool image = false;
    bool audio = false;
    bool embedded_context = false;
    Meta meta;
};

struct McpCapabilities {
    bool http = false;
    bool sse = false;
    Meta meta;
};

// Their presence is the information: {} is a present capability.
struct SessionListCapabilities {
    Meta meta;
};
struct SessionForkCapabilities {
    Meta meta;
};
struct SessionResumeCapabilities {
    Meta meta;
};

struct SessionCapabilities {
    std::optional<SessionListCapabilities> list;
    std::optional<SessionForkCapabilities> fork;
    std::optional<SessionResumeCapabilities> resume;
    Meta meta;
};

struct AgentCapabilities {
    bool load_session = false;
    PromptCapabilities prompt_capabilities;
    McpCapabilities mcp_capabilities;
    SessionCapabilities session_capabilities;
    Meta meta;
};

struct AuthMethodIdTag {
    static constexpr std::string_view name = "AuthMethodId";
};
using AuthMethodId = Identifier<AuthMethodIdTag>;

struct AuthMethod {
    AuthMethodId id;
    std::string name;
    std::optional<std::string> description;
    Meta meta;
};

struct InitializeResponse {
    ProtocolVersion protocol_version;
    AgentCapabilities agent_capabilities;
    std::vector<AuthMethod> auth_methods;
    std::optional<Implementation> agent_info;
    Meta meta;
};

// The request this client sends: protocol version 1, no file system or terminal offered, and
// its own identity without a title.
InitializeRequest client_initialize_request();

template <>
struct Codec<ProtocolVersion> {
    static bool read(Node n, ProtocolVersion& out, Ctx& c);
    static json::Value write_value(const ProtocolVersion& v) { return json::Value(v.value); }
    static void write_text(const ProtocolVersion& v, std::string& out);
};

ACP_RECORD(Implementation);
ACP_RECORD(FileSystemCapability);
ACP_RECORD(ClientCapabilities);
ACP_RECORD(InitializeRequest);
ACP_RECORD(PromptCapabilities);
ACP_RECORD(McpCapabilities);
ACP_RECORD(SessionListCapabilities);
ACP_RECORD(SessionForkCapabilities);
ACP_RECORD(SessionResumeCapabilities);
ACP_RECORD(SessionCapabilities);
ACP_RECORD(AgentCapabilities);
ACP_RECORD(AuthMethod);
ACP_RECORD(InitializeResponse);

}  // namespace acp
