#pragma once
// NativeProxyChain: an ordered list of proxy configurations.
#include <memory>

#include "py/class_info.hpp"

namespace sdk {

struct ProxyChainState;

// The Python object's payload: one share of the chain's state; running operations hold others.
struct NativeProxyChain {
    std::shared_ptr<ProxyChainState> state;
};

}  // namespace sdk

template <>
struct py::ClassInfo<sdk::NativeProxyChain> {
    static constexpr bool exposed = true;
    static const ClassDef& def();
};
