/*
 * Registers the read and write tables for the permission request and its options. It reads the
 * request's params into that record and builds the response's JSON-RPC result by hand. The outcome
 * becomes a generic object tagged by "outcome": either "selected" merged into the option record,
 * or a lone "cancelled". The debug form puts the type name in front of the record's text.
 */
#include "acp/permission.hpp"

#include "acp/record_table.hpp"

namespace acp {

// Read from the request's value tree, where a unit is written with null only.
ACP_DEFINE_ENUM(PermissionOptionKind, "PermissionOptionKind", EnumRules::null_unit(), {"allow_once", "AllowOnce"},
                {"allow_always", "AllowAlways"}, {"reject_once", "RejectOnce"}, {"reject_always", "RejectAlways"})

ACP_DEFINE_RECORD(PermissionOption, "PermissionOption", required<&PermissionOption::option_id>("optionId"),
                  required<&PermissionOption::name>("name"), required<&PermissionOption::kind>("kind"),
                  meta<&PermissionOption::meta>())

ACP_DEFINE_RECORD(RequestPermissionRequest, "RequestPermissionRequest",
                  required<&RequestPermissionRequest::session_id>("sessionId"),
                  required<&RequestPermissionRequest::tool_call>("toolCall"),
                  required<&RequestPermissionRequest::options>("options"), meta<&RequestPermissionRequest::meta>())

ACP_DEFINE_RECORD(SelectedPermissionOutcome, "SelectedPermissionOutcome",
                  required<&SelectedPermissionOutcome::option_id>("optionId"), meta<&SelectedPermissionOutcome::meta>())

std::expected<RequestPermissionRequest, tavo::jsonrpc::Error> RequestPermissionRequest::parse_params(
    const json::Value& params) {
    Result<RequestPermissionRequest> read = from_value<RequestPermissionRequest>(params);
    if (!read) return std::unexpected(tavo::jsonrpc::Error::parse_error());
    return std::move(*read);
}

namespace {

json::Value outcome_value(const RequestPermissionOutcome& outcome) {
    if (const auto* selected = std::get_if<SelectedPermissionOutcome>(&outcome.value)) {
        json::Value v = to_value(*selected);
        // The selected record's keys and the tag share one object, e.g.
        // {"optionId":"a","outcome":"selected"}.
        v.as_object().insert_or_assign("outcome", json::Value("selected"));
        return v;
    }
    return json::Value(json::Object{{"outcome", json::Value("cancelled")}});
}

}  // namespace

std::expected<json::Value, tavo::jsonrpc::Error> RequestPermissionResponse::into_result() && {
    json::Object result{{"outcome", outcome_value(outcome)}};
    // _meta is added only when the response carries one; otherwise the result is just
    // {"outcome":...}.
    if (meta) result.insert_or_assign("_meta", json::Value(std::move(*meta)));
    return json::Value(std::move(result));
}

std::string debug_text(const RequestPermissionRequest& r) {
    std::string out = "RequestPermissionRequest";
    // write_text appends to out, so the type name stays in front of the record's text.
    Codec<RequestPermissionRequest>::write_text(r, out);
    return out;
}

}  // namespace acp
