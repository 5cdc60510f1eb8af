#include "sdk/client/client.hpp"

#include <optional>
#include <string>
#include <utility>

#include "py/async_call.hpp"
#include "py/declare.hpp"
#include "sdk/client/agent_process.hpp"
#include "sdk/client/permission/permission.hpp"
#include "sdk/client/sessions/sessions.hpp"
#include "sdk/client/turns/prompts.hpp"
#include "sdk/errors/outcome.hpp"

namespace sdk {
namespace {

using Self = NativeClient;
using OptStr = std::optional<std::string>;

// The client's native operations end with an SdkResult; an awaitable method's future takes its Outcome.
template <class T>
struct OutcomeValue {
    using type = T;
};
template <>
struct OutcomeValue<void> {
    using type = Done;
};

template <class T>
rt::Task<Outcome<typename OutcomeValue<T>::type>> outcome_of(rt::Task<SdkResult<T>> task) {
    auto r = co_await std::move(task);
    if (!r) co_return std::unexpected(std::move(r.error()));
    if constexpr (std::is_void_v<T>)
        co_return Done{};
    else
        co_return std::move(*r);
}

// Runs `op(loop context)`, which returns the native operation's task, as the native half of an awaitable
// method; `op(loop context, caller)` for an operation that hands a command on and drops it once its caller has given
// up (py::WatchesCaller).
template <class Op>
py::Result<py::Object> awaitable(Op op) {
    if constexpr (py::WatchesCaller<Op>)
        return py::run_async(
            [op = std::move(op)](const py::LoopContext& cx, const std::shared_ptr<rt::Caller>& caller) mutable {
                return outcome_of(op(cx, caller));
            });
    else
        return py::run_async([op = std::move(op)](const py::LoopContext& cx) mutable { return outcome_of(op(cx)); });
}

py::Result<Self> make(ClientConfig config) { return Self{std::move(config), ClientSlots{}}; }

// The client's slots in this process. A client made before a fork is, in the child, a client that is not connected:
// what its slots hold (the parent's connection, stream and their locks) belongs to the parent's threads and agents,
// so they are left behind, never used nor destroyed here. Only the permission slot carries on: it holds a Python
// object, and it is only ever taken with the interpreter lock held, so no thread of the parent held it at the fork.
ClientSlots& slots_here(Self& self) {
    if (self.slots.generation == rt::fork_generation()) [[likely]]
        return self.slots;
    ClientSlots fresh;
    fresh.permission = self.slots.permission;
    rt::leave_behind(std::exchange(self.slots, std::move(fresh)));
    return self.slots;
}

}  // namespace

// A read of the stream still waiting ends: nobody is left to call `recv_update` again, and the connection, which runs
// on, may send nothing more for good.
NativeClient::~NativeClient() {
    if (slots.generation != rt::fork_generation())
        rt::leave_behind(std::move(slots));
    else if (slots.updates) {  // not moved from
        slots.latest->forget();
        slots.updates->close();
    }
}

namespace {

// Whether the call comes from inside a permission callback of the client's running turn, still deciding (or from a
// task that callback started): a method that waits for that turn would wait for itself there, since the turn waits
// for the callback (lock held).
py::Result<bool> inside_own_callback(Self& self) { return called_while_deciding(*slots_here(self).deciding); }

// Such a method fails at once there, rather than hang the turn, the agent and itself for good. Nothing when the call
// may go on (lock held).
std::optional<py::Result<py::Object>> refused_inside_own_callback(Self& self) {
    auto inside = inside_own_callback(self);
    if (!inside) return py::fail(std::move(inside.error()));
    if (!*inside) return std::nullopt;
    return awaitable(
        [](const py::LoopContext&) -> rt::Task<SdkResult<void>> { co_return std::unexpected(waits_for_itself()); });
}

// The native half of an awaitable method whose operation takes one of the client's shared slots, or all of them
// (`kAll`), and the method's arguments: `Op(slot, args...)`, run with copies of both. A method that waits for the
// running turn (`kWaits`) is refused inside a permission callback of that turn; it hands a command on, and its
// operation takes the call's caller as well: `Op(slot, caller, args...)`.
constexpr std::nullptr_t kAll = nullptr;
enum class Turn { Independent, Waits };
constexpr Turn kWaits = Turn::Waits;

template <auto Slot>
auto slot_of(const ClientSlots& slots) {
    if constexpr (std::is_null_pointer_v<decltype(Slot)>)
        return slots;
    else
        return slots.*Slot;
}

template <auto Op, auto Slot, Turn T, class Fn = decltype(Op)>
struct Native;

template <auto Op, auto Slot, class R, class S, class... Args>
struct Native<Op, Slot, Turn::Independent, rt::Task<R> (*)(S, Args...)> {
    static py::Result<py::Object> call(Self& self, Args... args) {
        return awaitable([slot = slot_of<Slot>(slots_here(self)), ... args = std::move(args)](
                             const py::LoopContext&) mutable { return Op(std::move(slot), std::move(args)...); });
    }
};

template <auto Op, auto Slot, class R, class S, class C, class... Args>
struct Native<Op, Slot, Turn::Waits, rt::Task<R> (*)(S, C, Args...)> {
    static py::Result<py::Object> call(Self& self, Args... args) {
        if (auto refused = refused_inside_own_callback(self)) return std::move(*refused);
        return awaitable([slot = slot_of<Slot>(slots_here(self)), ... args = std::move(args)](
                             const py::LoopContext&, const std::shared_ptr<rt::Caller>& caller) mutable {
            return Op(std::move(slot), caller, std::move(args)...);
        });
    }
};

template <auto Op, auto Slot, Turn T = Turn::Independent>
constexpr auto native = &Native<Op, Slot, T>::call;

// The interpreter lock is held throughout.
py::Result<py::Object> set_permission_callback(Self& self, py::Object callback) {
    slots_here(self).permission->exchange(std::move(callback)).reset();
    return py::Object::borrow(Py_None);
}

// Watches its caller: a connect given up at any moment leaves the client as it was. What would reach the system cut
// short at a NUL byte is refused before anything starts, as Python's own subprocess refuses it.
py::Result<py::Object> connect(Self& self) {
    if (auto field = field_with_nul(self.config))
        return py::fail(py::Error::make(py::ErrorType::ValueError, "embedded null byte in ClientConfig." + *field));
    return awaitable([slots = slots_here(self), launch = agent_launch(self.config)](
                         const py::LoopContext& cx, const std::shared_ptr<rt::Caller>& caller) mutable {
        return sdk::connect(std::move(slots), std::move(launch), cx, caller);
    });
}

// Queues the prompt and returns: it waits for no turn, unless it has to make the client's first session, which
// inside a permission callback of the running turn it cannot.
py::Result<py::Object> send_prompt(Self& self, std::string text, OptStr session_id, OptStr content_json) {
    auto inside = inside_own_callback(self);
    if (!inside) return py::fail(std::move(inside.error()));
    return awaitable([slots = slots_here(self), text = std::move(text), session_id = std::move(session_id),
                      content_json = std::move(content_json),
                      may_wait = !*inside](const py::LoopContext&, const std::shared_ptr<rt::Caller>& caller) mutable {
        return sdk::send_prompt(std::move(slots), caller, std::move(text), std::move(session_id),
                                std::move(content_json), may_wait);
    });
}

// An update already waiting, with the slots free, is taken on the calling thread and its future returned
// completed: a tight recv_update loop runs at the pace of the Python loop, not of a worker's wake-ups. Inside a
// permission callback of the running turn nothing more reaches the stream until the callback returns (the agent's
// messages wait for its answer): a call that would wait fails at once there instead.
py::Result<py::Object> recv_update(Self& self) {
    auto now = [&slots = slots_here(self)]() -> std::optional<Outcome<ReceivedUpdate>> {
        auto ready = try_recv_update(slots);
        if (!ready) return std::nullopt;
        if (!*ready) return Outcome<ReceivedUpdate>(std::unexpect, std::move(ready->error()));
        return Outcome<ReceivedUpdate>(std::in_place, std::move(**ready));
    };
    auto later = [&self] {
        auto inside = inside_own_callback(self);
        auto op = [slots = self.slots, may_wait = inside && !*inside](const py::LoopContext&) mutable {
            return outcome_of(sdk::recv_update(std::move(slots), may_wait));
        };
        return inside ? py::Result<decltype(op)>(std::move(op)) : py::fail(std::move(inside.error()));
    };
    return py::run_async_or_later(std::move(now), std::move(later));
}

constexpr auto new_ = py::constructor<make>("NativeClient(config)",
                                            "Native-side ACP client exposed to Python.\n\n"
                                            "The Python `velotra_sdk.Client` class wraps this to provide a friendlier\n"
                                            "async API. `NativeClient` manages the agent subprocess lifecycle and\n"
                                            "delegates protocol messages through the tavo handler chain.");
constexpr auto set_permission_callback_ = py::method<set_permission_callback>(
    "set_permission_callback(callback)",
    "Store a Python permission callback to be invoked for tool use requests.\n\n"
    "Must be called before `connect()`. The callback signature should be:\n"
    "`async def callback(tool_name: str, tool_input: str, context) -> PermissionResult`");
constexpr auto connect_ = py::method<connect>("connect()",
                                              "Spawn the agent subprocess and perform the ACP initialize handshake.\n\n"
                                              "Returns the agent's advertised [`Capabilities`].");
constexpr auto new_session_ = py::method<native<sdk::new_session, &ClientSlots::state, kWaits>>(
    "new_session(cwd=None, meta_json=None, mcp_servers_json=None)", "Create a new ACP session and return its ID.");
constexpr auto load_session_ = py::method<native<sdk::load_session, &ClientSlots::state, kWaits>>(
    "load_session(session_id, cwd)", "Resume an existing session by ID.");
constexpr auto set_session_mode_ = py::method<native<sdk::set_session_mode, &ClientSlots::state, kWaits>>(
    "set_session_mode(session_id, mode_id)",
    "Set the agent mode for a session (e.g. \"ask\", \"code\", \"architect\").");
constexpr auto set_config_option_ = py::method<native<sdk::set_config_option, &ClientSlots::state, kWaits>>(
    "set_config_option(session_id, config_id, value)",
    "Set a config option on a session (replaces set_mode/set_model).");
constexpr auto cancel_session_ = py::method<native<sdk::cancel_session, &ClientSlots::state>>(
    "cancel_session(session_id)", "Cancel (interrupt) a running prompt in a session.");
constexpr auto fork_session_ = py::method<native<sdk::fork_session, &ClientSlots::state, kWaits>>(
    "fork_session(session_id, cwd)", "Fork a session, creating a new session with shared history.");
constexpr auto list_sessions_ = py::method<native<sdk::list_sessions, &ClientSlots::state, kWaits>>(
    "list_sessions(cwd)", "List available sessions. Returns JSON array.");
constexpr auto resume_session_ = py::method<native<sdk::resume_session, &ClientSlots::state, kWaits>>(
    "resume_session(session_id, cwd)", "Resume an existing agent-side session.");
constexpr auto prompt_ = py::method<native<sdk::prompt, kAll, kWaits>>(
    "prompt(text, session_id=None, content_json=None)",
    "Send a prompt to the agent within the given (or default) session.\n\n"
    "Returns a list of [`Message`] objects. Streaming is handled at the\n"
    "Python layer by wrapping this in an async iterator.");
constexpr auto send_prompt_ =
    py::method<send_prompt>("send_prompt(text, session_id=None, content_json=None)",
                            "Send a prompt without waiting for completion.\n\n"
                            "Use with [`recv_update`] for real-time streaming. The prompt is sent\n"
                            "to the background ACP task and streaming events can be polled via\n"
                            "`recv_update()` until `None` is returned.");
constexpr auto recv_update_ =
    py::method<recv_update>("recv_update()",
                            "Receive the next streaming update from the agent.\n\n"
                            "Returns a [`SessionUpdate`] for each chunk (text, thought, tool use,\n"
                            "mode change, plan, config, commands, usage, session info),\n"
                            "or `None` when the prompt is complete.");
constexpr auto capabilities_ = py::method<native<sdk::capabilities, kAll>>(
    "capabilities()", "Return the capabilities received during the initialize handshake.");
constexpr auto agent_info_ = py::method<native<sdk::agent_info, kAll>>(
    "agent_info()", "Return agent info as a JSON string (name, version, title).");
constexpr auto disconnect_ = py::method<native<sdk::disconnect, kAll>>(
    "disconnect()", "Disconnect from the agent and terminate the subprocess.");

}  // namespace

// The slot's reference is the client's, though a connection shares the slot: the connection takes a reference of
// its own, with the interpreter lock, for each call. A connection that outlives its client (collected, or dropped
// while connected) refuses its agent's requests from then on: nobody is left to ask.
void NativeClient::visit_owned(py::Visit& visit) { visit(slots.permission->callback); }

void NativeClient::clear_owned() { slots.permission->exchange({}, true).reset(); }

}  // namespace sdk

const py::ClassDef& py::ClassInfo<sdk::NativeClient>::def() {
    using namespace sdk;
    static const ClassDef d =
        active_class<new_, set_permission_callback_, connect_, new_session_, load_session_, set_session_mode_,
                     set_config_option_, cancel_session_, fork_session_, list_sessions_, resume_session_, prompt_,
                     send_prompt_, recv_update_, capabilities_, agent_info_, disconnect_>();
    return d;
}
