// `_velotra_bridge_testing`: native operations that exercise the asyncio bridge alone (a timed wait,
// a fault, a Python awaitable awaited from native code). It lives in the test-only extension's shared
// object under an entry point of its own, so it adds nothing to `_velotra_sdk_testing`'s table; tests
// load it from that file under this name.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "py/async_await.hpp"
#include "py/async_call.hpp"
#include "py/declare.hpp"
#include "rt/time.hpp"

namespace {

using py::Object;
using py::Result;

std::atomic<std::uint64_t> sleeps_aborted{0};

// The value a sleep was given; None completes with the empty tuple, as an operation that returns nothing.
struct SleepValue {
    py::Ref value;

    Result<Object> into_python() && {
        if (value.get() == Py_None) return py::empty_tuple();
        return value.take();
    }
};

// Waits `ms` milliseconds on the run time, then completes with `value` (an empty tuple for None).
Result<Object> sleep(std::uint64_t ms, Object value) {
    py::Ref kept(value ? std::move(value) : py::none());
    auto op = [ms, kept = std::move(kept)](const py::LoopContext&) mutable -> rt::Task<py::Outcome<SleepValue>> {
        try {
            co_await rt::sleep_for(std::chrono::milliseconds(ms));
        } catch (...) {
            ++sleeps_aborted;
            throw;
        }
        co_return SleepValue{std::move(kept)};
    };
    return py::run_async(std::move(op));
}

// How many sleeps were stopped by the cancellation of their future.
Result<std::uint64_t> aborted() { return sleeps_aborted.load(); }

// Native work that ends with a C++ exception carrying `text`.
Result<Object> fault(std::string text) {
    auto op = [text = std::move(text)](const py::LoopContext&) -> rt::Task<py::Outcome<py::Done>> {
        co_await rt::sleep_for(std::chrono::milliseconds(1));
        throw std::runtime_error(text);
    };
    return py::run_async(std::move(op));
}

// Hands `awaitable` to the caller's loop from native code and completes with its outcome.
Result<Object> await_native(Object awaitable) {
    py::Ref target(std::move(awaitable));
    auto op = [target = std::move(target)](const py::LoopContext& cx) -> rt::Task<py::Outcome<py::Awaited>> {
        std::optional<py::PendingAwait> pending;
        if (!py::with_gil([&] { pending.emplace(py::PendingAwait::start(cx, target.get())); }))
            co_return py::Awaited::cancelled();
        co_return co_await pending->wait();
    };
    return py::run_async(std::move(op));
}

constexpr auto sleep_ = py::function<sleep>("sleep(ms, value=None)");
constexpr auto aborted_ = py::function<aborted>("sleeps_aborted()");
constexpr auto fault_ = py::function<fault>("fault(text)");
constexpr auto await_native_ = py::function<await_native>("await_native(awaitable)");

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_velotra_bridge_testing",
    "Test-only native operations of the asyncio bridge.",
    -1,
    py::function_table<sleep_, aborted_, fault_, await_native_>(),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__velotra_bridge_testing() {
    return py::entry([]() -> Result<Object> {
        auto m = Object::steal(PyModule_Create(&module_def));
        if (!m) return py::fetch_error();
        return m;
    });
}
