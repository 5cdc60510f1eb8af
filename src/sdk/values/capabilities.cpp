/*
 * Gives the Capabilities value its Python class. The class has a constructor taking three flags
 * and two name lists, a printed form, and read-only attributes, all gathered into one definition
 * that is built on first use.
 */
#include "sdk/values/capabilities.hpp"

#include "py/declare.hpp"
#include "sdk/values/quoted.hpp"

namespace sdk {
namespace {

// Nothing is checked here: the two lists are moved into the value as given, so empty lists and
// repeated names are kept unchanged.
py::Result<Capabilities> make(bool sessions, bool tools, bool proxy, std::vector<std::string> modes,
                              std::vector<std::string> models) {
    return Capabilities{sessions, tools, proxy, std::move(modes), std::move(models)};
}

constexpr auto new_ =
    py::constructor<make>("Capabilities(sessions=False, tools=False, proxy=False, modes=..., models=...)",
                          "Agent capabilities advertised during the `initialize` handshake.");

// Flags print in lowercase through flag, not as Python's True/False; for example:
// Capabilities(sessions=true, tools=false, proxy=false, modes=["ask"], models=[]).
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

// The empty entry at the end closes the table; the reader of a PyGetSetDef array stops at the
// first entry with no name.
const PyGetSetDef getset[] = {
    py::readonly<&Capabilities::sessions>("sessions", "Whether the agent supports session management."),
    py::readonly<&Capabilities::tools>("tools", "Whether the agent supports tool registration via MCP."),
    py::readonly<&Capabilities::proxy>("proxy", "Whether the agent supports proxy chains."),
    py::readonly<&Capabilities::modes>("modes", "Supported agent modes (e.g. \"ask\", \"code\", \"architect\")."),
    py::readonly<&Capabilities::models>("models", "Supported model identifiers."),
    {},
};

}  // namespace
}  // namespace sdk

// Built once on the first call and shared by every later call.
const py::ClassDef& py::ClassInfo<sdk::Capabilities>::def() {
    static const ClassDef d = value_class<sdk::new_, sdk::repr>(sdk::getset);
    return d;
}
