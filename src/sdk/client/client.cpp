#include "sdk/client/client.hpp"

#include "py/declare.hpp"

namespace sdk {
namespace {

py::Result<NativeClient> make(ClientConfig config) { return NativeClient{std::move(config)}; }

constexpr auto new_ = py::constructor<make>("NativeClient(config)",
                                            "Native-side ACP client exposed to Python.\n\n"
                                            "The Python `velotra_sdk.Client` class wraps this to provide a friendlier\n"
                                            "async API. `NativeClient` manages the agent subprocess lifecycle and\n"
                                            "delegates protocol messages through the tavo handler chain.");

}  // namespace
}  // namespace sdk

const py::ClassDef& py::ClassInfo<sdk::NativeClient>::def() {
    static const ClassDef d = active_class<sdk::new_>();
    return d;
}
