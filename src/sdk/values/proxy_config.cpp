/*
 * Gives ProxyConfig its Python class: a constructor that requires a name and a command list, a
 * printed form showing only the name, such as ProxyConfig(name="lint"), and read-only attributes.
 */
#include "sdk/values/proxy_config.hpp"

#include "py/declare.hpp"
#include "sdk/values/quoted.hpp"

namespace sdk {
namespace {

// Neither field is checked, so an empty name or an empty command is kept unchanged.
py::Result<ProxyConfig> make(std::string name, std::vector<std::string> command) {
    return ProxyConfig{std::move(name), std::move(command)};
}

constexpr auto new_ =
    py::constructor<make>("ProxyConfig(name, command)", "Configuration for a single proxy in the chain.");

std::string repr(const ProxyConfig& p) { return "ProxyConfig(name=" + quoted(p.name) + ")"; }

const PyGetSetDef getset[] = {
    py::readonly<&ProxyConfig::name>("name", "Display name for the proxy."),
    py::readonly<&ProxyConfig::command>("command", "Shell command to spawn the proxy subprocess."),
    {},
};

}  // namespace
}  // namespace sdk

const py::ClassDef& py::ClassInfo<sdk::ProxyConfig>::def() {
    static const ClassDef d = value_class<sdk::new_, sdk::repr>(sdk::getset);
    return d;
}
