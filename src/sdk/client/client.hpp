#pragma once
// NativeClient: drives one agent process over ACP.
#include <utility>

#include "py/class_info.hpp"
#include "py/gc.hpp"
#include "sdk/client/state.hpp"
#include "sdk/values/client_config.hpp"

namespace sdk {

struct NativeClient {
    ClientConfig config;  // copied at construction: later changes to the Python object do not reach it
    ClientSlots slots;    // shared with every task working for the client

    NativeClient(ClientConfig c, ClientSlots s) : config(std::move(c)), slots(std::move(s)) {}
    NativeClient(NativeClient&&) noexcept = default;
    NativeClient& operator=(NativeClient&&) = delete;
    // Dropped in a child of the process that made it, it leaves the parent's slots behind (see client.cpp).
    ~NativeClient();

    // The permission callback (py/gc.hpp).
    void visit_owned(py::Visit& visit);
    void clear_owned();
};

}  // namespace sdk

template <>
struct py::ClassInfo<sdk::NativeClient> {
    static constexpr bool exposed = true;
    static const ClassDef& def();
};
