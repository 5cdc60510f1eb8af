/*
 * Describes NativeHookDispatcher to the Python binding: construction runs make, which takes no
 * arguments under new_sig and always succeeds.
 */
#include "sdk/hooks.hpp"

#include "py/bind.hpp"

namespace sdk {
namespace {

constexpr auto new_sig = py::signature("NativeHookDispatcher.__new__", 0);

py::Result<NativeHookDispatcher> make() { return NativeHookDispatcher{}; }

}  // namespace
}  // namespace sdk

const py::ClassDef& py::ClassInfo<sdk::NativeHookDispatcher>::def() {
    using T = sdk::NativeHookDispatcher;
    // Built on the first call; later calls return the same definition.
    static const ClassDef d{
        .name = "NativeHookDispatcher",
        .doc = "NativeHookDispatcher()\n--\n\nNative-side hook dispatcher exposed to Python.",
        .basicsize = sizeof(Holder<T>),
        .dealloc = &dealloc<T>,
        .construct = &constructor<sdk::make, sdk::new_sig>,
    };
    return d;
}
