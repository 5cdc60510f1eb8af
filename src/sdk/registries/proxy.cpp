#include "sdk/registries/proxy.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "py/async_call.hpp"
#include "py/declare.hpp"
#include "rt/mutex.hpp"
#include "sdk/errors/error.hpp"
#include "sdk/values/proxy_config.hpp"

namespace sdk {

struct ProxyChainState {
    rt::Mutex<std::vector<ProxyConfig>> chain;
};

namespace {

// Operations that return nothing, or the chain's Proxy error. The error becomes its Python exception
// in the task, under the chain's lock, so the completion only hands it on.
using Checked = std::optional<py::Error>;

py::Result<py::Object> checked_result(Checked r) {
    if (r) return py::fail(std::move(*r));
    return py::empty_tuple();
}

py::Result<py::Object> add_proxy(NativeProxyChain& self, ProxyConfig proxy) {
    auto op = [state = self.state, proxy = std::move(proxy)](const py::LoopContext&) mutable -> rt::Task<Checked> {
        auto chain = co_await state->chain.lock();
        chain->push_back(std::move(proxy));
        co_return Checked{};
    };
    return py::run_async(std::move(op), &checked_result);
}

py::Result<py::Object> insert_proxy(NativeProxyChain& self, std::uint64_t index, ProxyConfig proxy) {
    auto op = [state = self.state, index,
               proxy = std::move(proxy)](const py::LoopContext&) mutable -> rt::Task<Checked> {
        auto chain = co_await state->chain.lock();
        if (index > chain->size())
            co_return SdkError::proxy("index " + std::to_string(index) +
                                      " out of range (chain length: " + std::to_string(chain->size()) + ")")
                .into_py_err();
        chain->insert(chain->begin() + static_cast<std::ptrdiff_t>(index), std::move(proxy));
        co_return Checked{};
    };
    return py::run_async(std::move(op), &checked_result);
}

py::Result<py::Object> list_proxies(NativeProxyChain& self) {
    auto op = [state = self.state](const py::LoopContext&) -> rt::Task<std::vector<ProxyConfig>> {
        auto chain = co_await state->chain.lock();
        co_return *chain;
    };
    // The Python objects are made after the lock is gone, when the result reaches the loop's side.
    return py::run_async(std::move(op), [](std::vector<ProxyConfig> copies) {
        return py::Convert<std::vector<ProxyConfig>>::to(copies);
    });
}

py::Result<py::Object> clear_proxies(NativeProxyChain& self) {
    auto op = [state = self.state](const py::LoopContext&) -> rt::Task<Checked> {
        auto chain = co_await state->chain.lock();
        chain->clear();
        co_return Checked{};
    };
    return py::run_async(std::move(op), &checked_result);
}

py::Result<py::Object> build_chain(NativeProxyChain& self) {
    auto op = [state = self.state](const py::LoopContext&) -> rt::Task<Checked> {
        auto chain = co_await state->chain.lock();
        if (chain->empty()) co_return SdkError::proxy("proxy chain is empty").into_py_err();
        co_return Checked{};
    };
    return py::run_async(std::move(op), &checked_result);
}

py::Result<NativeProxyChain> make() { return NativeProxyChain{std::make_shared<ProxyChainState>()}; }

constexpr auto new_ = py::constructor<make>("NativeProxyChain()", "Native-side proxy chain builder exposed to Python.");
constexpr auto add_ = py::method<add_proxy>("add(proxy)", "Append a proxy to the end of the chain.");
constexpr auto insert_ =
    py::method<insert_proxy>("insert(index, proxy)", "Insert a proxy at the specified position in the chain.");
constexpr auto list_ = py::method<list_proxies>("list()", "Return the current chain as a list of proxy configs.");
constexpr auto clear_ = py::method<clear_proxies>("clear()", "Clear all proxies from the chain.");
constexpr auto build_ = py::method<build_chain>(
    "build()", "Check that the chain holds at least one proxy; raises ProxyError when it is empty.");

}  // namespace
}  // namespace sdk

const py::ClassDef& py::ClassInfo<sdk::NativeProxyChain>::def() {
    static const ClassDef d = active_class<sdk::new_, sdk::add_, sdk::insert_, sdk::list_, sdk::clear_, sdk::build_>();
    return d;
}
