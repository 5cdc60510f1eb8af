/*
 * Maps the session-update payloads that are not tool calls, plans or commands to their JSON
 * members, and provides the TriState<std::string> codec used by SessionInfoUpdate's title and
 * updatedAt. Cost's table, like its struct, has no meta entry.
 */
#include "acp/session_update_payloads.hpp"

#include "acp/record_table.hpp"

namespace acp {

ACP_DEFINE_RECORD(ContentChunk, "ContentChunk", required<&ContentChunk::content>("content"),
                  meta<&ContentChunk::meta>())

ACP_DEFINE_RECORD(CurrentModeUpdate, "CurrentModeUpdate",
                  required<&CurrentModeUpdate::current_mode_id>("currentModeId"), meta<&CurrentModeUpdate::meta>())

ACP_DEFINE_RECORD(ConfigOptionUpdate, "ConfigOptionUpdate",
                  required<&ConfigOptionUpdate::config_options>("configOptions"), meta<&ConfigOptionUpdate::meta>())

ACP_DEFINE_RECORD(SessionInfoUpdate, "SessionInfoUpdate", defaulted<&SessionInfoUpdate::title>("title"),
                  defaulted<&SessionInfoUpdate::updated_at>("updatedAt"), meta<&SessionInfoUpdate::meta>())

ACP_DEFINE_RECORD(Cost, "Cost", required<&Cost::amount>("amount"), required<&Cost::currency>("currency"))

ACP_DEFINE_RECORD(UsageUpdate, "UsageUpdate", required<&UsageUpdate::used>("used"),
                  required<&UsageUpdate::size>("size"), optional<&UsageUpdate::cost>("cost"),
                  meta<&UsageUpdate::meta>())

bool Codec<TriState<std::string>>::read(Node n, TriState<std::string>& out, Ctx& c) {
    // Null is caught before the string reader is used, so an explicit null becomes Null, the
    // "cleared" state.
    if (n.is_null()) {
        out = TriState<std::string>::null();
        return true;
    }
    std::string text;
    // If the string read fails, `out` is left as it was and the error stays in `c`.
    if (!Codec<std::string>::read(n, text, c)) return false;
    out = TriState<std::string>::value(std::move(text));
    return true;
}

json::Value Codec<TriState<std::string>>::write_value(const TriState<std::string>& v) {
    // Both Undefined and Null produce a default json::Value; only a present string is written as
    // text.
    return v.has_value() ? json::Value(*v) : json::Value();
}

void Codec<TriState<std::string>>::write_text(const TriState<std::string>& v, std::string& out) {
    if (v.has_value()) {
        Codec<std::string>::write_text(*v, out);
    } else {
        // Undefined and Null alike produce the text null here, matching write_value.
        out += "null";
    }
}

}  // namespace acp
