/*
 * Registers NativeToolRegistry as a Python class. Its definition pairs a docstring and an object
 * size taken from Holder<T> with a constructor that takes no arguments and returns a default-built
 * registry.
 */
#include "sdk/tools.hpp"

#include "py/bind.hpp"

namespace sdk {
namespace {

constexpr auto new_sig = py::signature("NativeToolRegistry.__new__", 0);

py::Result<NativeToolRegistry> make() { return NativeToolRegistry{}; }

}  // namespace
}  // namespace sdk

const py::ClassDef& py::ClassInfo<sdk::NativeToolRegistry>::def() {
    using T = sdk::NativeToolRegistry;
    // The static is built on the first call and then reused, so every caller gets the same
    // definition for as long as the type exists.
    static const ClassDef d{
        .name = "NativeToolRegistry",
        .doc = "NativeToolRegistry()\n--\n\nNative-side tool registry exposed to Python.\n\nManages tool definitions and their Python callback handlers.",
        .basicsize = sizeof(Holder<T>),
        .dealloc = &dealloc<T>,
        .construct = &constructor<sdk::make, sdk::new_sig>,
    };
    return d;
}
