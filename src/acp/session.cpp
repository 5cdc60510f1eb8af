/*
 * Maps each session request and result record in session.hpp to its JSON members and says how each
 * member is handled. Requests list only required members and meta. Results mark the members an
 * agent may leave out as optional or optional_defaulted, with WhenAbsent::Null.
 */
#include "acp/session.hpp"

#include "acp/record_table.hpp"

namespace acp {

// Both members are required, so an empty mcp_servers vector is still part of the record.
ACP_DEFINE_RECORD(NewSessionRequest, "NewSessionRequest", required<&NewSessionRequest::cwd>("cwd"),
                  required<&NewSessionRequest::mcp_servers>("mcpServers"), meta<&NewSessionRequest::meta>());

// The mcpServers entry comes first here because it follows the struct's declaration order, not the
// order used in NewSessionRequest.
ACP_DEFINE_RECORD(LoadSessionRequest, "LoadSessionRequest", required<&LoadSessionRequest::mcp_servers>("mcpServers"),
                  required<&LoadSessionRequest::cwd>("cwd"), required<&LoadSessionRequest::session_id>("sessionId"),
                  meta<&LoadSessionRequest::meta>());

ACP_DEFINE_RECORD(SetSessionModeRequest, "SetSessionModeRequest",
                  required<&SetSessionModeRequest::session_id>("sessionId"),
                  required<&SetSessionModeRequest::mode_id>("modeId"), meta<&SetSessionModeRequest::meta>());

ACP_DEFINE_RECORD(CancelNotification, "CancelNotification", required<&CancelNotification::session_id>("sessionId"),
                  meta<&CancelNotification::meta>());

// description uses the same optional_defaulted, WhenAbsent::Null rule as ModelInfo's description,
// so the two records read alike.
ACP_DEFINE_RECORD(SessionMode, "SessionMode", required<&SessionMode::id>("id"), required<&SessionMode::name>("name"),
                  optional_defaulted<&SessionMode::description>("description", WhenAbsent::Null),
                  meta<&SessionMode::meta>());

ACP_DEFINE_RECORD(SessionModeState, "SessionModeState", required<&SessionModeState::current_mode_id>("currentModeId"),
                  required<&SessionModeState::available_modes>("availableModes"), meta<&SessionModeState::meta>());

ACP_DEFINE_RECORD(ModelInfo, "ModelInfo", required<&ModelInfo::model_id>("modelId"), required<&ModelInfo::name>("name"),
                  optional_defaulted<&ModelInfo::description>("description", WhenAbsent::Null),
                  meta<&ModelInfo::meta>());

ACP_DEFINE_RECORD(SessionModelState, "SessionModelState",
                  required<&SessionModelState::current_model_id>("currentModelId"),
                  required<&SessionModelState::available_models>("availableModels"), meta<&SessionModelState::meta>());

// Only this response carries a sessionId, and it is required. The three optional members here use
// optional, while LoadSessionResponse uses optional_defaulted for the same names, so a change to
// one table does not carry over to the other.
ACP_DEFINE_RECORD(NewSessionResponse, "NewSessionResponse", required<&NewSessionResponse::session_id>("sessionId"),
                  optional<&NewSessionResponse::modes>("modes", WhenAbsent::Null),
                  optional<&NewSessionResponse::models>("models", WhenAbsent::Null),
                  optional<&NewSessionResponse::config_options>("configOptions", WhenAbsent::Null),
                  meta<&NewSessionResponse::meta>());

// There is no sessionId member; a loaded session is identified by the id in its
// LoadSessionRequest.
ACP_DEFINE_RECORD(LoadSessionResponse, "LoadSessionResponse",
                  optional_defaulted<&LoadSessionResponse::modes>("modes", WhenAbsent::Null),
                  optional_defaulted<&LoadSessionResponse::models>("models", WhenAbsent::Null),
                  optional_defaulted<&LoadSessionResponse::config_options>("configOptions", WhenAbsent::Null),
                  meta<&LoadSessionResponse::meta>());

// The table lists meta and nothing else, so the response carries no data of its own.
ACP_DEFINE_RECORD(SetSessionModeResponse, "SetSessionModeResponse", meta<&SetSessionModeResponse::meta>());

}  // namespace acp
