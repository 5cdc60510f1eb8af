/*
 * Gives ClientConfig its Python class: a constructor with defaults (an empty env and a 30-second
 * timeout), a printed form, and attributes that can be written as well as read. field_with_nul
 * checks the command, cwd and env fields for an embedded NUL and names the first field it finds
 * one in.
 */
#include "sdk/values/client_config.hpp"

#include "py/declare.hpp"
#include "sdk/values/quoted.hpp"

namespace sdk {
namespace {

// The default of 30 here matches the field's own default in ClientConfig, so both ways of building
// one start from the same timeout.
py::Result<ClientConfig> make(std::vector<std::string> command, std::optional<std::string> cwd, py::Default<EnvMap> env,
                              py::Default<std::uint64_t, 30ull> timeout_secs) {
    return ClientConfig{std::move(command), std::move(cwd), std::move(env.value), timeout_secs.value};
}

constexpr auto new_ = py::constructor<make>("ClientConfig(command, cwd=None, env=..., timeout_secs=30)",
                                            "Configuration for a velotra [`Client`] connection.");

// Only the command is printed, so two configs that differ only in cwd, env or timeout print alike,
// e.g. ClientConfig(command=["agent", "--stdio"]).
std::string repr(const ClientConfig& c) {
    std::string s = "ClientConfig(command=";
    append_quoted_list(s, c.command);
    s += ')';
    return s;
}

const PyGetSetDef getset[] = {
    py::readwrite<&ClientConfig::command>(
        "command", "Shell command to spawn the agent (e.g. `[\"velotra-agent\", \"--agent\"]`)."),
    py::readwrite<&ClientConfig::cwd>("cwd", "Working directory for the spawned agent process."),
    py::readwrite<&ClientConfig::env>("env", "Additional environment variables passed to the agent."),
    py::readwrite<&ClientConfig::timeout_secs>("timeout_secs", "Connection timeout in seconds."),
    {},
};

}  // namespace

// Fields are checked in a fixed order (command, then cwd, then env) and the first hit is returned.
// Env entries are visited in unordered_map order, which is unspecified, so when several env
// entries hold a NUL, which one gets reported is not fixed.
std::optional<std::string> field_with_nul(const ClientConfig& config) {
    auto holds_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
    for (std::size_t i = 0; i < config.command.size(); ++i)
        if (holds_nul(config.command[i])) return "command[" + std::to_string(i) + "]";
    if (config.cwd && holds_nul(*config.cwd)) return "cwd";
    for (const auto& [name, value] : config.env) {
        // A NUL in a name returns plain "env" and does not quote the name.
        if (holds_nul(name)) return "env";
        if (holds_nul(value)) return "env[" + quoted(name) + "]";
    }
    // An empty config reaches this line and yields no field.
    return std::nullopt;
}

}  // namespace sdk

const py::ClassDef& py::ClassInfo<sdk::ClientConfig>::def() {
    static const ClassDef d = value_class<sdk::new_, sdk::repr>(sdk::getset);
    return d;
}
