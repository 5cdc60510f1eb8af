#pragma once
// NativeProxyChain: an ordered list of proxy configurations.
#include "py/class_info.hpp"

namespace sdk {

struct NativeProxyChain {};

}  // namespace sdk

template <>
struct py::ClassInfo<sdk::NativeProxyChain> {
    static constexpr bool exposed = true;
    static const ClassDef& def();
};
