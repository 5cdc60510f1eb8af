#include "sdk/client/client.hpp"

#include <optional>
#include <string>
#include <utility>

#include "py/async_call.hpp"
#include "py/declare.hpp"
#include "sdk/client/agent_process.hpp"
#include "sdk/client/sessions.hpp"
#include "sdk/client/streaming.hpp"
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
// method.
template <class Op>
py::Result<py::Object> awaitable(Op op) {
    return py::run_async([op = std::move(op)](const py::LoopContext& cx) mutable { return outcome_of(op(cx)); });
}

py::Result<Self> make(ClientConfig config) { return Self{std::move(config), ClientSlots{}}; }

// The interpreter lock is held throughout; the callable replaced is released after the slot's mutex, so
// that its finaliser may reach the slot again.
py::Result<py::Object> set_permission_callback(Self& self, py::Object callback) {
    py::Ref previous;
    {
        std::lock_guard lock(self.slots.permission->mutex);
        previous = std::exchange(self.slots.permission->callback, py::Ref(std::move(callback)));
    }
    previous.reset();
    return py::Object::borrow(Py_None);
}

py::Result<py::Object> connect(Self& self) {
    return awaitable([slots = self.slots, launch = agent_launch(self.config)](const py::LoopContext& cx) mutable {
        return sdk::connect(std::move(slots), std::move(launch), cx);
    });
}

py::Result<py::Object> new_session(Self& self, OptStr cwd, OptStr meta_json, OptStr mcp_servers_json) {
    return awaitable([state = self.slots.state, cwd = std::move(cwd), meta = std::move(meta_json),
                      mcp = std::move(mcp_servers_json)](const py::LoopContext&) mutable {
        return sdk::new_session(std::move(state), std::move(cwd), std::move(meta), std::move(mcp));
    });
}

py::Result<py::Object> load_session(Self& self, std::string session_id, OptStr cwd) {
    return awaitable(
        [state = self.slots.state, id = std::move(session_id), cwd = std::move(cwd)](const py::LoopContext&) mutable {
            return sdk::load_session(std::move(state), std::move(id), std::move(cwd));
        });
}

py::Result<py::Object> set_session_mode(Self& self, std::string session_id, std::string mode_id) {
    return awaitable([state = self.slots.state, id = std::move(session_id),
                      mode = std::move(mode_id)](const py::LoopContext&) mutable {
        return sdk::set_session_mode(std::move(state), std::move(id), std::move(mode));
    });
}

py::Result<py::Object> set_config_option(Self& self, std::string session_id, std::string config_id, std::string value) {
    return awaitable([state = self.slots.state, id = std::move(session_id), config = std::move(config_id),
                      value = std::move(value)](const py::LoopContext&) mutable {
        return sdk::set_config_option(std::move(state), std::move(id), std::move(config), std::move(value));
    });
}

py::Result<py::Object> cancel_session(Self& self, std::string session_id) {
    return awaitable([state = self.slots.state, id = std::move(session_id)](const py::LoopContext&) mutable {
        return sdk::cancel_session(std::move(state), std::move(id));
    });
}

py::Result<py::Object> fork_session(Self& self, std::string session_id, OptStr cwd) {
    return awaitable(
        [state = self.slots.state, id = std::move(session_id), cwd = std::move(cwd)](const py::LoopContext&) mutable {
            return sdk::fork_session(std::move(state), std::move(id), std::move(cwd));
        });
}

py::Result<py::Object> list_sessions(Self& self, OptStr cwd) {
    return awaitable([state = self.slots.state, cwd = std::move(cwd)](const py::LoopContext&) mutable {
        return sdk::list_sessions(std::move(state), std::move(cwd));
    });
}

py::Result<py::Object> resume_session(Self& self, std::string session_id, OptStr cwd) {
    return awaitable(
        [state = self.slots.state, id = std::move(session_id), cwd = std::move(cwd)](const py::LoopContext&) mutable {
            return sdk::resume_session(std::move(state), std::move(id), std::move(cwd));
        });
}

py::Result<py::Object> prompt(Self& self, std::string text, OptStr session_id, OptStr content_json) {
    return awaitable(
        [slots = self.slots, args = PromptArgs{std::move(text), std::move(session_id), std::move(content_json)}](
            const py::LoopContext&) mutable { return sdk::prompt(std::move(slots), std::move(args)); });
}

py::Result<py::Object> send_prompt(Self& self, std::string text, OptStr session_id, OptStr content_json) {
    return awaitable(
        [slots = self.slots, args = PromptArgs{std::move(text), std::move(session_id), std::move(content_json)}](
            const py::LoopContext&) mutable { return sdk::send_prompt(std::move(slots), std::move(args)); });
}

// An update already waiting, with the slots free, is taken on the calling thread and its future returned
// completed: a tight recv_update loop runs at the pace of the Python loop, not of a worker's wake-ups.
py::Result<py::Object> recv_update(Self& self) {
    auto now = [&slots = self.slots]() -> std::optional<Outcome<ReceivedUpdate>> {
        auto ready = try_recv_update(slots);
        if (!ready) return std::nullopt;
        if (!*ready) return Outcome<ReceivedUpdate>(std::unexpect, std::move(ready->error()));
        return Outcome<ReceivedUpdate>(std::in_place, std::move(**ready));
    };
    return py::run_async_or_now(std::move(now), [slots = self.slots](const py::LoopContext&) mutable {
        return outcome_of(sdk::recv_update(std::move(slots)));
    });
}

py::Result<py::Object> capabilities(Self& self) {
    return awaitable(
        [slots = self.slots](const py::LoopContext&) mutable { return sdk::capabilities(std::move(slots)); });
}

py::Result<py::Object> agent_info(Self& self) {
    return awaitable(
        [slots = self.slots](const py::LoopContext&) mutable { return sdk::agent_info(std::move(slots)); });
}

py::Result<py::Object> disconnect(Self& self) {
    return awaitable(
        [slots = self.slots](const py::LoopContext&) mutable { return sdk::disconnect(std::move(slots)); });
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
constexpr auto new_session_ = py::method<new_session>("new_session(cwd=None, meta_json=None, mcp_servers_json=None)",
                                                      "Create a new ACP session and return its ID.");
constexpr auto load_session_ =
    py::method<load_session>("load_session(session_id, cwd)", "Resume an existing session by ID.");
constexpr auto set_session_mode_ =
    py::method<set_session_mode>("set_session_mode(session_id, mode_id)",
                                 "Set the agent mode for a session (e.g. \"ask\", \"code\", \"architect\").");
constexpr auto set_config_option_ =
    py::method<set_config_option>("set_config_option(session_id, config_id, value)",
                                  "Set a config option on a session (replaces set_mode/set_model).");
constexpr auto cancel_session_ =
    py::method<cancel_session>("cancel_session(session_id)", "Cancel (interrupt) a running prompt in a session.");
constexpr auto fork_session_ = py::method<fork_session>("fork_session(session_id, cwd)",
                                                        "Fork a session, creating a new session with shared history.");
constexpr auto list_sessions_ =
    py::method<list_sessions>("list_sessions(cwd)", "List available sessions. Returns JSON array.");
constexpr auto resume_session_ =
    py::method<resume_session>("resume_session(session_id, cwd)", "Resume an existing agent-side session.");
constexpr auto prompt_ = py::method<prompt>("prompt(text, session_id=None, content_json=None)",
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
constexpr auto capabilities_ =
    py::method<capabilities>("capabilities()", "Return the capabilities received during the initialize handshake.");
constexpr auto agent_info_ =
    py::method<agent_info>("agent_info()", "Return agent info as a JSON string (name, version, title).");
constexpr auto disconnect_ =
    py::method<disconnect>("disconnect()", "Disconnect from the agent and terminate the subprocess.");

}  // namespace
}  // namespace sdk

const py::ClassDef& py::ClassInfo<sdk::NativeClient>::def() {
    using namespace sdk;
    static const ClassDef d =
        active_class<new_, set_permission_callback_, connect_, new_session_, load_session_, set_session_mode_,
                     set_config_option_, cancel_session_, fork_session_, list_sessions_, resume_session_, prompt_,
                     send_prompt_, recv_update_, capabilities_, agent_info_, disconnect_>();
    return d;
}
