// Sessions: the requests that create, load, steer and cancel a session, their results, and the
// modes and models an agent offers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "acp/config_option.hpp"
#include "acp/identifier.hpp"
#include "acp/mcp_server.hpp"
#include "acp/record.hpp"

namespace acp {

// Each tag gives Identifier a distinct type along with the name it carries. A SessionId, a
// SessionModeId and a ModelId are therefore separate types and cannot be passed for one another,
// even though all three wrap text.
struct SessionIdTag {
    static constexpr std::string_view name = "SessionId";
};
struct SessionModeIdTag {
    static constexpr std::string_view name = "SessionModeId";
};
struct ModelIdTag {
    static constexpr std::string_view name = "ModelId";
};
using SessionId = Identifier<SessionIdTag>;
using SessionModeId = Identifier<SessionModeIdTag>;
using ModelId = Identifier<ModelIdTag>;

// ---- requests (only written) ----

struct NewSessionRequest {
    std::string cwd;  // the session's working directory
    // This vector is required in the record table, so it is sent even when it is empty.
    std::vector<McpServer> mcp_servers;
    Meta meta;
};

struct LoadSessionRequest {
    std::vector<McpServer> mcp_servers;
    std::string cwd;
    SessionId session_id;
    Meta meta;

    // No MCP servers: a loaded session keeps those it was created with.
    static LoadSessionRequest make(std::string session_id, std::string cwd) {
        // The arguments arrive as session id then cwd, but aggregate initialisation follows member
        // order: the empty server list first, then cwd, then the wrapped id, then no meta.
        return LoadSessionRequest{{}, std::move(cwd), SessionId(std::move(session_id)), std::nullopt};
    }
};

struct SetSessionModeRequest {
    SessionId session_id;
    SessionModeId mode_id;
    Meta meta;

    static SetSessionModeRequest make(std::string session_id, std::string mode_id) {
        // Both raw strings are wrapped in their own identifier types, so the id and the mode
        // cannot be swapped once the request is built.
        return SetSessionModeRequest{SessionId(std::move(session_id)), SessionModeId(std::move(mode_id)), std::nullopt};
    }
};

struct CancelNotification {
    SessionId session_id;
    Meta meta;

    static CancelNotification make(std::string session_id) {
        // Meta starts as nullopt, so a cancel built here carries no "_meta".
        return CancelNotification{SessionId(std::move(session_id)), std::nullopt};
    }
};

// ---- results (only read) ----

struct SessionMode {
    SessionModeId id;
    std::string name;
    // When the agent leaves the description out, the field is nullopt.
    std::optional<std::string> description;
    Meta meta;
};

struct SessionModeState {
    SessionModeId current_mode_id;
    std::vector<SessionMode> available_modes;
    Meta meta;
};

struct ModelInfo {
    ModelId model_id;
    std::string name;
    std::optional<std::string> description;
    Meta meta;
};

struct SessionModelState {
    ModelId current_model_id;
    std::vector<ModelInfo> available_models;
    Meta meta;
};

struct NewSessionResponse {
    SessionId session_id;
    std::optional<SessionModeState> modes;
    std::optional<SessionModelState> models;
    // An absent list stays nullopt, which is different from an empty vector the agent sent.
    std::optional<std::vector<SessionConfigOption>> config_options;
    Meta meta;
};

struct LoadSessionResponse {
    std::optional<SessionModeState> modes;
    std::optional<SessionModelState> models;
    std::optional<std::vector<SessionConfigOption>> config_options;
    Meta meta;
};

// An empty result; the record has only meta.
struct SetSessionModeResponse {
    Meta meta;
};

ACP_RECORD(NewSessionRequest);
ACP_RECORD(LoadSessionRequest);
ACP_RECORD(SetSessionModeRequest);
ACP_RECORD(CancelNotification);
ACP_RECORD(SessionMode);
ACP_RECORD(SessionModeState);
ACP_RECORD(ModelInfo);
ACP_RECORD(SessionModelState);
ACP_RECORD(NewSessionResponse);
ACP_RECORD(LoadSessionResponse);
ACP_RECORD(SetSessionModeResponse);

}  // namespace acp
