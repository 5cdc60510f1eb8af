#include "sdk/values/capabilities.hpp"

#include "py/declare.hpp"
#include "sdk/values/quoted.hpp"

namespace sdk {
namespace {

py::Result<Capabilities> make(bool sessions, bool tools, bool proxy, std::vector<std::string> modes,
                              std::vector<std::string> models) {
    return Capabilities{sessions, tools, proxy, std::move(modes), std::move(models)};
}

constexpr auto new_ =
    py::constructor<make>("Capabilities(sessions=False, tools=False, proxy=False, modes=..., models=...)",
                          "Agent capabilities advertised during the `initialize` handshake.");

std::string repr(const Capabilities& c) {
    std::string s = "Capabilities(sessions=";
    s += flag(c.sessions);
    s += ", tools=";
    s += flag(c.tools);
    s += ", proxy=";
    s += flag(c.proxy);
    s += ", modes=";
    append_quoted_list(s, c.modes);
    s += ", models=";
    append_quoted_list(s, c.models);
    s += ')';
    return s;
}

const PyGetSetDef getset[] = {
    {"sessions", py::getter<&Capabilities::sessions>, nullptr, "Whether the agent supports session management.",
     nullptr},
    {"tools", py::getter<&Capabilities::tools>, nullptr, "Whether the agent supports tool registration via MCP.",
     nullptr},
    {"proxy", py::getter<&Capabilities::proxy>, nullptr, "Whether the agent supports proxy chains.", nullptr},
    {"modes", py::getter<&Capabilities::modes>, nullptr,
     "Supported agent modes (e.g. \"ask\", \"code\", \"architect\").", nullptr},
    {"models", py::getter<&Capabilities::models>, nullptr, "Supported model identifiers.", nullptr},
    {},
};

}  // namespace
}  // namespace sdk

const py::ClassDef& py::ClassInfo<sdk::Capabilities>::def() {
    static const ClassDef d = value_class<sdk::new_, sdk::repr>(sdk::getset);
    return d;
}
