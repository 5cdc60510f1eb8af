// Session configuration options: the settings a session offers (its mode, its model, its
// thought level or one of the agent's own), each a single choice among values, flat or grouped.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "acp/identifier.hpp"
#include "acp/record.hpp"

namespace acp {

struct SessionConfigIdTag {
    static constexpr std::string_view name = "SessionConfigId";
};
struct SessionConfigGroupIdTag {
    static constexpr std::string_view name = "SessionConfigGroupId";
};
struct SessionConfigValueIdTag {
    static constexpr std::string_view name = "SessionConfigValueId";
};
using SessionConfigId = Identifier<SessionConfigIdTag>;
using SessionConfigGroupId = Identifier<SessionConfigGroupIdTag>;
using SessionConfigValueId = Identifier<SessionConfigValueIdTag>;

// What an option governs. Open: a category that a later agent invents passes through as Other,
// its text unchanged.
struct SessionConfigOptionCategory {
    enum class Kind : std::uint8_t { Mode, Model, ThoughtLevel, Other };
    Kind kind = Kind::Other;
    std::string other;  // the text of Other

    std::string_view text() const noexcept;
};

struct SessionConfigSelectOption {
    SessionConfigValueId value;
    std::string name;
    std::optional<std::string> description;
    Meta meta;
};

struct SessionConfigSelectGroup {
    SessionConfigGroupId group;
    std::string name;
    std::vector<SessionConfigSelectOption> options;
    Meta meta;
};

// The values offered: one flat list, or named groups of values. On the wire the bare array.
struct SessionConfigSelectOptions {
    std::variant<std::vector<SessionConfigSelectOption>, std::vector<SessionConfigSelectGroup>> value;
};

struct SessionConfigSelect {
    SessionConfigValueId current_value;  // need not name an offered value
    SessionConfigSelectOptions options;
};

// The sort of choice, tagged by "type" inside the option's own object.
struct SessionConfigKind {
    std::variant<SessionConfigSelect> value;
};

struct SessionConfigOption {
    SessionConfigId id;
    std::string name;
    std::optional<std::string> description;
    std::optional<SessionConfigOptionCategory> category;
    SessionConfigKind kind;  // flattened
    Meta meta;
};

// The compact JSON text of a list of options, as handed to Python.
std::string config_options_json(const std::vector<SessionConfigOption>& options);

template <>
struct Codec<SessionConfigOptionCategory> {
    static bool read(Node n, SessionConfigOptionCategory& out, Ctx& c);
    static json::Value write_value(const SessionConfigOptionCategory& v);
    static void write_text(const SessionConfigOptionCategory& v, std::string& out);
};

template <>
struct Codec<SessionConfigSelectOptions> {
    static bool read(Node n, SessionConfigSelectOptions& out, Ctx& c);
    static json::Value write_value(const SessionConfigSelectOptions& v);
    static void write_text(const SessionConfigSelectOptions& v, std::string& out);
};

ACP_RECORD(SessionConfigSelectOption);
ACP_RECORD(SessionConfigSelectGroup);
ACP_RECORD(SessionConfigSelect);
ACP_TAGGED(SessionConfigKind);
ACP_RECORD(SessionConfigOption);

}  // namespace acp
