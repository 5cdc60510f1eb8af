/*
 * Registers the empty `NativeControlProtocol` struct as a Python class. Its constructor takes no
 * arguments, and its description is built once on first use and then shared.
 */
#include "sdk/control.hpp"

#include "py/bind.hpp"

namespace sdk {
namespace {

constexpr auto new_sig = py::signature("NativeControlProtocol.__new__", 0);

// Nothing to check or fill in, so the result is always a value.
py::Result<NativeControlProtocol> make() { return NativeControlProtocol{}; }

}  // namespace
}  // namespace sdk

const py::ClassDef& py::ClassInfo<sdk::NativeControlProtocol>::def() {
    using T = sdk::NativeControlProtocol;
    static const ClassDef d{
        .name = "NativeControlProtocol",
        .doc = "NativeControlProtocol()\n--\n\nBidirectional control protocol handler.\n\nReads JSON messages from agent stdout in a background task, classifies\nthem as control requests or conversation messages, and routes accordingly.",
        .basicsize = sizeof(Holder<T>),
        .dealloc = &dealloc<T>,
        .construct = &constructor<sdk::make, sdk::new_sig>,
    };
    return d;
}
