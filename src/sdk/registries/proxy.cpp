/*
 * Backs NativeProxyChain's Python methods with a vector of ProxyConfig behind an rt::Mutex in
 * shared state. Each method captures one share of that state in a coroutine and hands it to
 * py::run_async; what that returns is what the Python call returns. The coroutine takes the
 * chain's lock, does its work and yields Done, a copy of the chain, or an SdkError::proxy failure.
 * Since each operation keeps its own share, the chain lives on while an operation runs, even after
 * the Python object is gone.
 */
#include "sdk/registries/proxy.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "py/async_call.hpp"
#include "py/declare.hpp"
#include "rt/mutex.hpp"
#include "sdk/errors/outcome.hpp"
#include "sdk/values/proxy_config.hpp"

namespace sdk {

struct ProxyChainState {
    rt::Mutex<std::vector<ProxyConfig>> chain;
};

namespace {

py::Result<py::Object> add_proxy(NativeProxyChain& self, ProxyConfig proxy) {
    // The config is moved into the capture; the lambda is mutable so that it can be moved again
    // into the vector.
    auto op = [state = self.state,
               proxy = std::move(proxy)](const py::LoopContext&) mutable -> rt::Task<Outcome<Done>> {
        auto chain = co_await state->chain.lock();
        chain->push_back(std::move(proxy));
        co_return Done{};
    };
    return py::run_async(std::move(op));
}

py::Result<py::Object> insert_proxy(NativeProxyChain& self, std::uint64_t index, ProxyConfig proxy) {
    auto op = [state = self.state, index,
               proxy = std::move(proxy)](const py::LoopContext&) mutable -> rt::Task<Outcome<Done>> {
        auto chain = co_await state->chain.lock();
        // Checked under the lock, as the length can change between the call and the run. An index
        // equal to the length appends: with a chain of 2, indexes 0, 1 and 2 are accepted and 3
        // fails with "index 3 out of range (chain length: 2)".
        if (index > chain->size())
            co_return std::unexpected(SdkError::proxy("index " + std::to_string(index) +
                                                      " out of range (chain length: " + std::to_string(chain->size()) +
                                                      ")"));
        // The check above keeps index at or below size(), so the cast to the iterator's difference
        // type cannot go negative.
        chain->insert(chain->begin() + static_cast<std::ptrdiff_t>(index), std::move(proxy));
        co_return Done{};
    };
    return py::run_async(std::move(op));
}

// The Python objects are made after the lock is gone, when the copies reach the completion.
py::Result<py::Object> list_proxies(NativeProxyChain& self) {
    auto op = [state = self.state](const py::LoopContext&) -> rt::Task<Outcome<std::vector<ProxyConfig>>> {
        auto chain = co_await state->chain.lock();
        // A copy taken while locked: changes made after the lock is released do not reach this
        // result.
        co_return *chain;
    };
    return py::run_async(std::move(op));
}

py::Result<py::Object> clear_proxies(NativeProxyChain& self) {
    auto op = [state = self.state](const py::LoopContext&) -> rt::Task<Outcome<Done>> {
        auto chain = co_await state->chain.lock();
        chain->clear();
        co_return Done{};
    };
    return py::run_async(std::move(op));
}

py::Result<py::Object> build_chain(NativeProxyChain& self) {
    auto op = [state = self.state](const py::LoopContext&) -> rt::Task<Outcome<Done>> {
        auto chain = co_await state->chain.lock();
        // Only validates: success yields Done and leaves the chain as it is.
        if (chain->empty()) co_return std::unexpected(SdkError::proxy("proxy chain is empty"));
        co_return Done{};
    };
    return py::run_async(std::move(op));
}

// Each new Python object gets its own state; other shares come only from its running operations.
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
