#pragma once
// Capabilities: what the connected agent advertised in the initialize handshake.
#include <string>
#include <vector>

#include "py/class_info.hpp"

namespace sdk {

struct Capabilities {
    bool sessions = false;
    bool tools = false;
    bool proxy = false;
    std::vector<std::string> modes;
    std::vector<std::string> models;
};

}  // namespace sdk

// py::wrap(Capabilities{...}) builds the Python object (what connect and capabilities return).
template <>
struct py::ClassInfo<sdk::Capabilities> {
    static constexpr bool exposed = true;
    static const ClassDef& def();
};
