#pragma once
// ProxyConfig: one proxy of a proxy chain, a display name and the command that starts it.
#include <string>
#include <vector>

#include "py/class_info.hpp"

namespace sdk {

struct ProxyConfig {
    std::string name;
    std::vector<std::string> command;  // the program, then its arguments
};

}  // namespace sdk

// Taking a ProxyConfig parameter copies both fields; py::wrap / Convert<std::vector<ProxyConfig>>::to
// hand new, independent objects out.
template <>
struct py::ClassInfo<sdk::ProxyConfig> {
    static constexpr bool exposed = true;
    static const ClassDef& def();
};
