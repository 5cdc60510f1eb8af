/*
 * Exposes `ClientConfig` to Python. It has a constructor with `command` first and `cwd`, `env` and
 * `timeout_secs` after it, and a repr that shows only the command. Four properties read and write
 * the struct's fields through generic getters and setters. The getset table ends with an all-empty
 * entry, the end mark Python looks for. `def` builds the class description once, in a
 * function-local static, and hands out the same reference on every call.
 */
#include "sdk/client_config.hpp"

#include "py/bind.hpp"
#include "sdk/quoted.hpp"

namespace sdk {
namespace {

// Names the constructor's parameters in the order `make` takes them, for argument parsing and its
// error messages.
constexpr auto new_sig = py::signature("ClientConfig.__new__", 1, "command", "cwd", "env", "timeout_secs");

// A missing `cwd` stays absent. An omitted `env` takes the default `EnvMap`, and an omitted
// `timeout_secs` takes 30.
py::Result<ClientConfig> make(std::vector<std::string> command, std::optional<std::string> cwd,
                              py::Default<EnvMap> env, py::Default<std::uint64_t, 30ull> timeout_secs) {
    return ClientConfig{std::move(command), std::move(cwd), std::move(env.value), timeout_secs.value};
}

// For example, a command of two words gives `ClientConfig(command=` followed by the list as
// `append_quoted_list` quotes it and `)`. The other fields are left out.
std::string repr(const ClientConfig& c) {
    std::string s = "ClientConfig(command=";
    append_quoted_list(s, c.command);
    s += ')';
    return s;
}

// The closure of each property is its name: setters put it in their "argument '...': " prefix.
PyGetSetDef getset[] = {
    {"command", py::getter<&ClientConfig::command>, py::setter<&ClientConfig::command>,
     "Shell command to spawn the agent (e.g. `[\"velotra-agent\", \"--agent\"]`).", const_cast<char*>("command")},
    {"cwd", py::getter<&ClientConfig::cwd>, py::setter<&ClientConfig::cwd>,
     "Working directory for the spawned agent process.", const_cast<char*>("cwd")},
    {"env", py::getter<&ClientConfig::env>, py::setter<&ClientConfig::env>,
     "Additional environment variables passed to the agent.", const_cast<char*>("env")},
    {"timeout_secs", py::getter<&ClientConfig::timeout_secs>, py::setter<&ClientConfig::timeout_secs>,
     "Connection timeout in seconds.", const_cast<char*>("timeout_secs")},
    {},
};

}  // namespace
}  // namespace sdk

const py::ClassDef& py::ClassInfo<sdk::ClientConfig>::def() {
    using T = sdk::ClientConfig;
    // Built on first use and kept for the life of the program, so the reference returned stays
    // good.
    static const ClassDef d{
        .name = "ClientConfig",
        .doc = "ClientConfig(command, cwd=None, env=..., timeout_secs=30)\n--\n\n"
               "Configuration for a velotra [`Client`] connection.",
        .basicsize = sizeof(Holder<T>),
        .dealloc = &dealloc<T>,
        .construct = &constructor<sdk::make, sdk::new_sig>,
        .repr = &repr<sdk::repr>,
        .getset = sdk::getset,
    };
    return d;
}
