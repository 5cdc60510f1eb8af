/*
 * Exposes an empty NativeProxyChain to Python as a class whose constructor takes no arguments;
 * def() builds its ClassDef on the first call and returns that same static on every later call.
 */
#include "sdk/proxy.hpp"

#include "py/bind.hpp"

namespace sdk {
namespace {

constexpr auto new_sig = py::signature("NativeProxyChain.__new__", 0);

py::Result<NativeProxyChain> make() { return NativeProxyChain{}; }

}  // namespace
}  // namespace sdk

const py::ClassDef& py::ClassInfo<sdk::NativeProxyChain>::def() {
    using T = sdk::NativeProxyChain;
    static const ClassDef d{
        .name = "NativeProxyChain",
        .doc = "NativeProxyChain()\n--\n\nNative-side proxy chain builder exposed to Python.",
        .basicsize = sizeof(Holder<T>),
        .dealloc = &dealloc<T>,
        .construct = &constructor<sdk::make, sdk::new_sig>,
    };
    return d;
}
