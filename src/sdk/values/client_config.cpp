#include "sdk/values/client_config.hpp"

#include "py/bind.hpp"
#include "sdk/values/quoted.hpp"

namespace sdk {
namespace {

constexpr auto new_sig = py::signature("ClientConfig.__new__", 1, "command", "cwd", "env", "timeout_secs");

py::Result<ClientConfig> make(std::vector<std::string> command, std::optional<std::string> cwd, py::Default<EnvMap> env,
                              py::Default<std::uint64_t, 30ull> timeout_secs) {
    return ClientConfig{std::move(command), std::move(cwd), std::move(env.value), timeout_secs.value};
}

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
}  // namespace sdk

const py::ClassDef& py::ClassInfo<sdk::ClientConfig>::def() {
    static const ClassDef d = value_class<sdk::ClientConfig, sdk::make, sdk::new_sig, sdk::repr>(
        "ClientConfig",
        "ClientConfig(command, cwd=None, env=..., timeout_secs=30)\n--\n\n"
        "Configuration for a velotra [`Client`] connection.",
        sdk::getset);
    return d;
}
