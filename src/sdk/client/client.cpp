#include "sdk/client/client.hpp"

#include "py/bind.hpp"

namespace sdk {
namespace {

constexpr auto new_sig = py::signature("NativeClient.__new__", 1, "config");

py::Result<NativeClient> make(ClientConfig config) { return NativeClient{std::move(config)}; }

}  // namespace
}  // namespace sdk

const py::ClassDef& py::ClassInfo<sdk::NativeClient>::def() {
    using T = sdk::NativeClient;
    static const ClassDef d{
        .name = "NativeClient",
        .doc =
            "NativeClient(config)\n--\n\n"
            "Native-side ACP client exposed to Python.\n\n"
            "The Python `velotra_sdk.Client` class wraps this to provide a friendlier\n"
            "async API. `NativeClient` manages the agent subprocess lifecycle and\n"
            "delegates protocol messages through the tavo handler chain.",
        .basicsize = sizeof(Holder<T>),
        .dealloc = &dealloc<T>,
        .construct = &constructor<sdk::make, sdk::new_sig>,
    };
    return d;
}
