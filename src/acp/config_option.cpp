/*
 * Reads and writes session configuration options. The category codec first tries the three named
 * categories as a unit enumeration in a scratch context, then keeps any other string as Other. The
 * select options codec reads the bare array as whichever list form fits and writes the held list
 * back as that array. The record table binds each record to its keys, and the option flattens its
 * kind, so "type" and the select's members sit in the option's own object.
 */
#include "acp/config_option.hpp"

#include "acp/record_table.hpp"

namespace acp {
namespace {

// The named categories, read as a unit enumeration before the open fallback.
constexpr EnumVariant named_categories[] = {{"mode", "Mode"}, {"model", "Model"}, {"thought_level", "ThoughtLevel"}};
constexpr EnumSpec named_category_spec{"SessionConfigOptionCategory", EnumRules::null_unit(), named_categories};

}  // namespace

std::string_view SessionConfigOptionCategory::text() const noexcept {
    // Other carries its own text. The named kinds index the table directly, so Kind's first three
    // enumerators must stay in the same order as named_categories.
    if (kind == Kind::Other) return other;
    return named_categories[static_cast<std::size_t>(kind)].wire;
}

bool Codec<SessionConfigOptionCategory>::read(Node n, SessionConfigOptionCategory& out, Ctx& c) {
    // Failures of the named attempt land in this separate context, so c's error stays untouched
    // when the string fallback then succeeds.
    Ctx attempt;
    attempt.buffered = true;
    std::size_t index = 0;
    if (read_unit_enum(named_category_spec, n, index, attempt)) {
        // The table index maps back to Kind because both share one order: 0 is Mode, 1 is Model, 2
        // is ThoughtLevel.
        out.kind = static_cast<SessionConfigOptionCategory::Kind>(index);
        return true;
    }
    // A string that names no category, for example "verbosity", becomes Other with its text kept
    // unchanged and is written back out as the same string.
    if (n.kind() == json::Kind::String) {
        out.kind = SessionConfigOptionCategory::Kind::Other;
        out.other.assign(n.as_string());
        return true;
    }
    // A value that is neither a named category nor a string is reported as a failure of the whole
    // enumeration.
    return c.no_variant("SessionConfigOptionCategory");
}

json::Value Codec<SessionConfigOptionCategory>::write_value(const SessionConfigOptionCategory& v) {
    return json::Value(v.text());
}

void Codec<SessionConfigOptionCategory>::write_text(const SessionConfigOptionCategory& v, std::string& out) {
    write_text_string(out, v.text());
}

bool Codec<SessionConfigSelectOptions>::read(Node n, SessionConfigSelectOptions& out, Ctx& c) {
    return read_untagged("SessionConfigSelectOptions", n, out.value, c);
}

json::Value Codec<SessionConfigSelectOptions>::write_value(const SessionConfigSelectOptions& v) {
    // Written as the bare array of whichever list form is held, without marking which form it is.
    return std::visit([](const auto& list) { return to_value(list); }, v.value);
}

void Codec<SessionConfigSelectOptions>::write_text(const SessionConfigSelectOptions& v, std::string& out) {
    std::visit([&](const auto& list) { Codec<std::decay_t<decltype(list)>>::write_text(list, out); }, v.value);
}

ACP_DEFINE_RECORD(SessionConfigSelectOption, "SessionConfigSelectOption",
                  required<&SessionConfigSelectOption::value>("value"),
                  required<&SessionConfigSelectOption::name>("name"),
                  optional_defaulted<&SessionConfigSelectOption::description>("description"),
                  meta<&SessionConfigSelectOption::meta>());

ACP_DEFINE_RECORD(SessionConfigSelectGroup, "SessionConfigSelectGroup",
                  required<&SessionConfigSelectGroup::group>("group"),
                  required<&SessionConfigSelectGroup::name>("name"),
                  required<&SessionConfigSelectGroup::options>("options"), meta<&SessionConfigSelectGroup::meta>());

ACP_DEFINE_RECORD(SessionConfigSelect, "SessionConfigSelect",
                  required<&SessionConfigSelect::current_value>("currentValue"),
                  required<&SessionConfigSelect::options>("options"));

// Select is the only kind so far, chosen by "type":"select".
ACP_DEFINE_TAGGED(SessionConfigKind, "SessionConfigKind", "type", {"select", &Codec<SessionConfigSelect>::spec});

// Because kind is flattened, the select's "currentValue" and "options" share one object with "id"
// and "name".
ACP_DEFINE_RECORD(SessionConfigOption, "SessionConfigOption", required<&SessionConfigOption::id>("id"),
                  required<&SessionConfigOption::name>("name"),
                  optional<&SessionConfigOption::description>("description"),
                  optional<&SessionConfigOption::category>("category"), flatten<&SessionConfigOption::kind>(),
                  meta<&SessionConfigOption::meta>());

// Compact JSON text of the whole list, written as one array.
std::string config_options_json(const std::vector<SessionConfigOption>& options) { return to_text(options); }

}  // namespace acp
