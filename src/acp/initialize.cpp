/*
 * Reads and writes the handshake records. The protocol version codec accepts a number that fits in
 * 16 bits, or any string, which becomes version 0. The record table then binds each capability,
 * identity and authentication record to its keys. Some optional members are written as null when
 * empty, and others are left out. client_initialize_request builds the one initialize request this
 * client sends.
 */
#include "acp/initialize.hpp"

#include "acp/record_table.hpp"
#include "json/write.hpp"

namespace acp {

bool Codec<ProtocolVersion>::read(Node n, ProtocolVersion& out, Ctx& c) {
    switch (n.kind()) {
    case json::Kind::UInt:
        // 0xffff is the largest std::uint16_t. A larger value, such as 70000, fails as
        // InvalidValue with "protocol version 70000 is too large" instead of being truncated.
        if (n.as_uint() > 0xffff) {
            std::string text = "protocol version ";
            json::write_uint(text, n.as_uint());
            text += " is too large";
            return c.fail(ErrorKind::InvalidValue, std::move(text));
        }
        out.value = static_cast<std::uint16_t>(n.as_uint());
        return true;
    // Any string reads as version 0, whatever its text.
    case json::Kind::String:
        out.value = 0;
        return true;
    // Negative integers, floats, booleans, null, arrays and objects all fail as the wrong type.
    default:
        return c.invalid_type(n, "a protocol version number or string");
    }
}

// Written as a bare number, so a version first read from a string is written back as 0.
void Codec<ProtocolVersion>::write_text(const ProtocolVersion& v, std::string& out) { json::write_uint(out, v.value); }

// An absent title is written as "title":null rather than left out.
ACP_DEFINE_RECORD(Implementation, "Implementation", required<&Implementation::name>("name"),
                  optional<&Implementation::title>("title", WhenAbsent::Null),
                  required<&Implementation::version>("version"), meta<&Implementation::meta>());

ACP_DEFINE_RECORD(FileSystemCapability, "FileSystemCapability",
                  defaulted<&FileSystemCapability::read_text_file>("readTextFile"),
                  defaulted<&FileSystemCapability::write_text_file>("writeTextFile"),
                  meta<&FileSystemCapability::meta>());

ACP_DEFINE_RECORD(ClientCapabilities, "ClientCapabilities", defaulted<&ClientCapabilities::fs>("fs"),
                  defaulted<&ClientCapabilities::terminal>("terminal"), meta<&ClientCapabilities::meta>());

ACP_DEFINE_RECORD(InitializeRequest, "InitializeRequest",
                  required<&InitializeRequest::protocol_version>("protocolVersion"),
                  defaulted<&InitializeRequest::client_capabilities>("clientCapabilities"),
                  optional_defaulted<&InitializeRequest::client_info>("clientInfo"), meta<&InitializeRequest::meta>());

ACP_DEFINE_RECORD(PromptCapabilities, "PromptCapabilities", defaulted<&PromptCapabilities::image>("image"),
                  defaulted<&PromptCapabilities::audio>("audio"),
                  defaulted<&PromptCapabilities::embedded_context>("embeddedContext"),
                  meta<&PromptCapabilities::meta>());

ACP_DEFINE_RECORD(McpCapabilities, "McpCapabilities", defaulted<&McpCapabilities::http>("http"),
                  defaulted<&McpCapabilities::sse>("sse"), meta<&McpCapabilities::meta>());

// These records hold only _meta, so any object that is present, even {}, reads as the capability;
// absence is the only way to deny it.
ACP_DEFINE_RECORD(SessionListCapabilities, "SessionListCapabilities", meta<&SessionListCapabilities::meta>());
ACP_DEFINE_RECORD(SessionForkCapabilities, "SessionForkCapabilities", meta<&SessionForkCapabilities::meta>());
ACP_DEFINE_RECORD(SessionResumeCapabilities, "SessionResumeCapabilities", meta<&SessionResumeCapabilities::meta>());

// Each member stays empty when its key is absent, which tells a missing capability apart from an
// empty one.
ACP_DEFINE_RECORD(SessionCapabilities, "SessionCapabilities", optional<&SessionCapabilities::list>("list"),
                  optional<&SessionCapabilities::fork>("fork"), optional<&SessionCapabilities::resume>("resume"),
                  meta<&SessionCapabilities::meta>());

ACP_DEFINE_RECORD(AgentCapabilities, "AgentCapabilities", defaulted<&AgentCapabilities::load_session>("loadSession"),
                  defaulted<&AgentCapabilities::prompt_capabilities>("promptCapabilities"),
                  defaulted<&AgentCapabilities::mcp_capabilities>("mcpCapabilities"),
                  defaulted<&AgentCapabilities::session_capabilities>("sessionCapabilities"),
                  meta<&AgentCapabilities::meta>());

// An absent description is written as null.
ACP_DEFINE_RECORD(AuthMethod, "AuthMethod", required<&AuthMethod::id>("id"), required<&AuthMethod::name>("name"),
                  optional<&AuthMethod::description>("description", WhenAbsent::Null), meta<&AuthMethod::meta>());

// An absent agentInfo is written as null, unlike clientInfo in the request, which is left out.
ACP_DEFINE_RECORD(InitializeResponse, "InitializeResponse",
                  required<&InitializeResponse::protocol_version>("protocolVersion"),
                  defaulted<&InitializeResponse::agent_capabilities>("agentCapabilities"),
                  defaulted<&InitializeResponse::auth_methods>("authMethods"),
                  optional<&InitializeResponse::agent_info>("agentInfo", WhenAbsent::Null),
                  meta<&InitializeResponse::meta>());

InitializeRequest client_initialize_request() {
    InitializeRequest request;
    // Capabilities keep their default values, so neither file system nor terminal access is
    // offered.
    request.protocol_version = ProtocolVersion{1};
    // The client identity takes its version text from the build's version macro and carries no
    // title.
    return std::move(request).with_client_info(Implementation::make("velotra-agent-sdk", VELOTRA_VERSION));
}

}  // namespace acp
