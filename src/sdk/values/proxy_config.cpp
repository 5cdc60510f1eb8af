#include "sdk/values/proxy_config.hpp"

#include "py/bind.hpp"
#include "sdk/values/quoted.hpp"

namespace sdk {
namespace {

constexpr auto new_sig = py::signature("ProxyConfig.__new__", 2, "name", "command");

py::Result<ProxyConfig> make(std::string name, std::vector<std::string> command) {
    return ProxyConfig{std::move(name), std::move(command)};
}

std::string repr(const ProxyConfig& p) { return "ProxyConfig(name=" + quoted(p.name) + ")"; }

const PyGetSetDef getset[] = {
    py::readonly<&ProxyConfig::name>("name", "Display name for the proxy."),
    py::readonly<&ProxyConfig::command>("command", "Shell command to spawn the proxy subprocess."),
    {},
};

}  // namespace
}  // namespace sdk

const py::ClassDef& py::ClassInfo<sdk::ProxyConfig>::def() {
    static const ClassDef d = value_class<sdk::ProxyConfig, sdk::make, sdk::new_sig, sdk::repr>(
        "ProxyConfig", "ProxyConfig(name, command)\n--\n\nConfiguration for a single proxy in the chain.", sdk::getset);
    return d;
}
