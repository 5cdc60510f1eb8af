#include "sdk/registries/hooks.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "py/async_await.hpp"
#include "py/async_call.hpp"
#include "py/async_json.hpp"
#include "py/declare.hpp"
#include "py/call.hpp"
#include "py/context_var.hpp"
#include "py/runner.hpp"
#include "py/convert.hpp"
#include "py/python.hpp"
#include "rt/caller.hpp"
#include "rt/mutex.hpp"
#include "sdk/errors/outcome.hpp"
#include "sdk/values/enums.hpp"

namespace sdk {
namespace {

// A hook's priority: an int that fits in 32 signed bits.
struct Priority {
    std::int32_t value = 0;
};

}  // namespace
}  // namespace sdk

template <>
struct py::Convert<sdk::Priority> {
    static Result<sdk::Priority> from(PyObject* o) {
        auto v = Convert<std::int64_t>::from(o);
        if (!v) return fail(std::move(v.error()));
        if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
            return fail(Error::make(ErrorType::OverflowError, "out of range integral type conversion attempted"));
        return sdk::Priority{static_cast<std::int32_t>(*v)};
    }
};

namespace sdk {

namespace {

struct HookEntry {
    // Shared so that a dispatch can take a snapshot of the list without the interpreter lock.
    std::shared_ptr<const py::Ref> callback;
    std::int32_t priority;
    HookType hook_type;
};

// Ordered by priority, lowest first; equal priorities in registration order. Never changed in place:
// a change installs a new list, so a running dispatch keeps the list it started with.
using HookList = std::vector<HookEntry>;
using HookListPtr = std::shared_ptr<const HookList>;

std::atomic<std::uint64_t> next_serial{1};

}  // namespace

struct HookDispatcherState {
    // Tells this dispatcher's dispatches apart from others' in the context variables of running hooks;
    // unlike an address, never reused.
    const std::uint64_t serial = next_serial.fetch_add(1, std::memory_order_relaxed);
    rt::Mutex<HookListPtr> hooks{std::make_shared<const HookList>()};
    // Held by a dispatch for its whole run, so dispatches never overlap. Kept apart from the list's lock
    // so that a hook may register or clear hooks of its own dispatcher and await that without deadlock.
    rt::AsyncMutex dispatching;
};

// With the interpreter lock held and the state's only holder, nothing else can reach the list or its lock;
// only a dispatch shares the list or its callables, and a dispatch holds the state.
void NativeHookDispatcher::visit_owned(py::Visit& visit) {
    if (!py::sole_holder(state)) return;
    auto hooks = state->hooks.try_lock();
    if (!hooks || !py::sole_holder(**hooks)) return;
    for (const HookEntry& entry : ***hooks)
        if (py::sole_holder(entry.callback)) visit(*entry.callback);
}

void NativeHookDispatcher::clear_owned() {
    if (!py::sole_holder(state)) return;
    HookListPtr taken;
    if (auto hooks = state->hooks.try_lock()) taken = std::exchange(**hooks, std::make_shared<const HookList>());
    // The callables go here, after the lock, the dispatcher already empty: a finaliser may use it.
}

namespace {

// What one hook's synchronous call left to do.
struct HookStep {
    std::optional<py::Object> value;          // the hook's value, when it is not awaitable
    std::optional<py::PendingAwait> pending;  // its awaitable, handed to the caller's loop
};

// Python's hasattr(value, "__await__"): only an AttributeError means absent; any other error of the
// lookup is the hook's failure, like every other step (lock held).
py::Result<bool> is_awaitable(PyObject* value) {
    auto found = py::getattr(value, "__await__");
    if (found) return true;
    if (found.error().is_instance(PyExc_AttributeError)) return false;
    return py::fail(std::move(found.error()));
}

// The first half of one hook (lock held): parse the context afresh, call the hook, hand an awaitable on (which never
// takes a step for a caller who has given up by the time the loop gets to it). Nothing when the dispatch's caller has
// given up before the call.
std::optional<py::Result<HookStep>> call_hook(const py::LoopContext& cx,
                                              const std::shared_ptr<const rt::Caller>& caller, PyObject* callback,
                                              PyObject* context) {
    auto parsed = py::json_loads(context);
    if (!parsed) return py::fail(std::move(parsed.error()));
    auto called = cx.call_unless([&caller] { return caller->has_gone(); }, callback, {parsed->get()});
    if (!called) return std::nullopt;
    auto& returned = *called;
    if (!returned) return py::fail(std::move(returned.error()));
    auto awaitable = is_awaitable(returned->get());
    if (!awaitable) return py::fail(std::move(awaitable.error()));
    HookStep step;
    if (*awaitable)
        step.pending.emplace(py::PendingAwait::start(cx, returned->get(), caller));
    else
        step.value.emplace(std::move(*returned));
    return step;
}

// The second half of one hook: the new context, or nothing when its value leaves it as it is (lock held).
py::Result<std::optional<py::Object>> next_context(py::Object value) {
    if (value.get() == Py_None) return std::optional<py::Object>();
    auto text = py::json_dumps(value.get());
    if (!text) return py::fail(std::move(text.error()));
    return std::optional<py::Object>(std::move(*text));
}

// The context between hooks: the caller's text until a hook replaces it with json.dumps output.
struct Context {
    std::string initial;
    py::Ref current;  // a str, once made

    PyObject* get() {  // lock held; nullptr on failure (an exception is set)
        if (!current) {
            auto s = py::str(initial);
            if (!s) {
                std::move(s.error()).restore();
                return nullptr;
            }
            current = py::Ref(std::move(*s));
        }
        return current.get();
    }

    // The dispatch's result: the last context a hook made, or the caller's text (lock held).
    py::Result<py::Object> into_python() && {
        if (current) return current.take();
        return py::str(initial);
    }
};

// Stops before the next hook once `caller` has given up: a hook is never called for a dispatch nobody waits for.
rt::Task<Outcome<Context>> run_hooks(HookDispatcherState& state, const py::LoopContext& cx,
                                     std::shared_ptr<const rt::Caller> caller, HookType type, Context context) {
    auto dispatching = co_await state.dispatching.lock();
    HookListPtr snapshot;
    {
        auto hooks = co_await state.hooks.lock();
        snapshot = *hooks;
    }
    for (const HookEntry& entry : *snapshot) {
        if (entry.hook_type != type) continue;
        // Hooks are called on an interpreter runner, never on the caller's loop. Every failure inside a hook is
        // discarded: it costs only that hook's effect.
        std::optional<py::PendingAwait> pending;
        bool gone = false;
        auto call = [&] {
            if ((gone = caller->has_gone())) return;  // spares the parse; call_hook looks again before the call
            PyObject* current = context.get();
            if (!current) return PyErr_Clear();
            auto called = call_hook(cx, caller, entry.callback->get(), current);
            if ((gone = !called)) return;
            auto& step = *called;
            if (!step) return;
            if (step->pending) {
                pending.emplace(std::move(*step->pending));
                return;
            }
            auto next = next_context(std::move(*step->value));
            if (next && *next) context.current = py::Ref(std::move(**next));
        };
        if (!co_await py::in_interpreter(std::move(call))) break;  // the interpreter is finalising
        if (gone) break;
        if (!pending) continue;
        py::Awaited awaited = co_await pending->wait();
        auto take = [&] {
            auto value = std::move(awaited).take();
            if (!value) return;
            auto next = next_context(std::move(*value));
            if (next && *next) context.current = py::Ref(std::move(**next));
        };
        if (!co_await py::in_interpreter(std::move(take))) break;
    }
    co_return context;
}

py::Result<py::Object> register_hook(NativeHookDispatcher& self, HookType hook_type, py::Object callback,
                                     Priority priority) {
    HookEntry entry{std::make_shared<const py::Ref>(std::move(callback)), priority.value, hook_type};
    auto op = [state = self.state,
               entry = std::move(entry)](const py::LoopContext&) mutable -> rt::Task<Outcome<Done>> {
        HookListPtr previous;
        {
            auto hooks = co_await state->hooks.lock();
            auto list = std::make_shared<HookList>();
            list->reserve((*hooks)->size() + 1);
            *list = **hooks;
            // After every entry of lower or equal priority: a stable sort's result.
            auto at = std::upper_bound(list->begin(), list->end(), entry.priority,
                                       [](std::int32_t p, const HookEntry& e) { return p < e.priority; });
            list->insert(at, std::move(entry));
            previous = std::exchange(*hooks, std::move(list));
        }
        co_return Done{};
    };
    return py::run_async(std::move(op));
}

py::Result<py::Object> clear_hooks(NativeHookDispatcher& self, HookType hook_type) {
    auto op = [state = self.state, hook_type](const py::LoopContext&) -> rt::Task<Outcome<Done>> {
        HookListPtr previous;  // the removed callables go with it, after the lock
        {
            auto hooks = co_await state->hooks.lock();
            auto list = std::make_shared<HookList>();
            for (const HookEntry& e : **hooks)
                if (e.hook_type != hook_type) list->push_back(e);
            previous = std::exchange(*hooks, std::move(list));
        }
        co_return Done{};
    };
    return py::run_async(std::move(op));
}

// A hook that awaits a dispatch of its own dispatcher would wait for the lock that its own dispatch holds
// until the hook is done. To see it coming, every dispatch adds its dispatcher's serial number to a
// context variable (a tuple of them) in the context that its hooks, and the tasks they start, run in.
py::ContextVar running_dispatches("velotra_sdk.running_hook_dispatches");

// The running dispatches of the calling context, and whether `serial` is among them (lock held).
py::Result<bool> contains_serial(PyObject* running, std::uint64_t serial) {
    const Py_ssize_t n = PyTuple_Size(running);
    if (n < 0) return py::fetch_error();
    for (Py_ssize_t i = 0; i < n; ++i) {
        const unsigned long long item = PyLong_AsUnsignedLongLong(PyTuple_GetItem(running, i));
        if (item == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return py::fetch_error();
        if (item == serial) return true;
    }
    return false;
}

rt::Task<Outcome<Context>> refuse_reentrant_dispatch() {
    co_return std::unexpected(
        SdkError::hook("dispatch awaited from a hook of the same dispatcher: it would wait for itself forever"));
}

py::Result<py::Object> dispatch_hooks(NativeHookDispatcher& self, HookType hook_type, std::string context_json) {
    auto empty = py::Object::steal(PyTuple_New(0));
    if (!empty) return py::fetch_error();
    auto running = running_dispatches.get(empty.get());
    if (!running) return running;
    auto reentrant = contains_serial(running->get(), self.state->serial);
    if (!reentrant) return py::fail(std::move(reentrant.error()));
    if (*reentrant) {
        auto refuse = [](const py::LoopContext&) { return refuse_reentrant_dispatch(); };
        return py::run_async(std::move(refuse));
    }

    // Set around the capture of the caller's context, so that only the copy made for this dispatch has it.
    auto serial = py::Object::steal(PyLong_FromUnsignedLongLong(self.state->serial));
    if (!serial) return py::fetch_error();
    auto own = py::Object::steal(PyTuple_Pack(1, serial.get()));
    if (!own) return py::fetch_error();
    auto marked = py::Object::steal(PySequence_Concat(running->get(), own.get()));
    if (!marked) return py::fetch_error();
    auto token = running_dispatches.set(marked.get());
    if (!token) return token;
    auto op = [state = self.state, hook_type, context = Context{std::move(context_json), {}}](
                  const py::LoopContext& cx,
                  const std::shared_ptr<rt::Caller>& caller) mutable -> rt::Task<Outcome<Context>> {
        return run_hooks(*state, cx, caller, hook_type, std::move(context));
    };
    auto future = py::run_async(std::move(op));
    if (auto reset = running_dispatches.reset(token->get()); !reset) return py::fail(std::move(reset.error()));
    return future;
}

py::Result<NativeHookDispatcher> make() { return NativeHookDispatcher{std::make_shared<HookDispatcherState>()}; }

constexpr auto new_ = py::constructor<make>("NativeHookDispatcher()", "Native-side hook dispatcher exposed to Python.");
constexpr auto register_ = py::method<register_hook>("register(hook_type, callback, priority=0)",
                                                     "Register a hook callback for the given hook type.");
constexpr auto dispatch_ = py::method<dispatch_hooks>(
    "dispatch(hook_type, context_json)",
    "Dispatch all hooks of the given type with the provided context.\n\n"
    "Hooks run one after another, lowest priority first. Each receives the context parsed from JSON;\n"
    "a hook that returns something other than None (or whose awaitable does) replaces the context\n"
    "with the json.dumps text of that value. A hook that fails is skipped. Returns the final context\n"
    "as JSON text (a str).");
constexpr auto clear_ = py::method<clear_hooks>("clear(hook_type)", "Remove all hooks of a given type.");

}  // namespace
}  // namespace sdk

const py::ClassDef& py::ClassInfo<sdk::NativeHookDispatcher>::def() {
    static const ClassDef d = active_class<sdk::new_, sdk::register_, sdk::dispatch_, sdk::clear_>();
    return d;
}
