#include "sdk/client/client.hpp"

#include <optional>
#include <string>
#include <utility>

#include "py/async_call.hpp"
#include "py/bind.hpp"
#include "sdk/client/agent_process.hpp"
#include "sdk/client/sessions.hpp"
#include "sdk/client/streaming.hpp"

namespace sdk {
namespace {

using Self = NativeClient;
using OptStr = std::optional<std::string>;

// The future's result: the value converted, an empty tuple for nothing, or the error's exception.
template <class T>
py::Result<py::Object> outcome(SdkResult<T>&& r) {
    if (!r) return py::fail(std::move(r.error()).into_py_err());
    if constexpr (std::is_void_v<T>)
        return py::empty_tuple();
    else
        return py::Convert<T>::to(*r);
}

// Runs `op(loop context)` as the native half of an awaitable method.
template <class Op>
py::Result<py::Object> awaitable(Op op) {
    return py::run_async(std::move(op), [](auto&& r) { return outcome(std::move(r)); });
}

constexpr auto new_sig = py::signature("NativeClient.__new__", 1, "config");
constexpr auto permission_sig = py::signature("NativeClient.set_permission_callback", 1, "callback");
constexpr auto new_session_sig = py::signature("NativeClient.new_session", 0, "cwd", "meta_json", "mcp_servers_json");
constexpr auto load_session_sig = py::signature("NativeClient.load_session", 2, "session_id", "cwd");
constexpr auto set_mode_sig = py::signature("NativeClient.set_session_mode", 2, "session_id", "mode_id");
constexpr auto set_config_sig = py::signature("NativeClient.set_config_option", 3, "session_id", "config_id", "value");
constexpr auto cancel_sig = py::signature("NativeClient.cancel_session", 1, "session_id");
constexpr auto fork_sig = py::signature("NativeClient.fork_session", 2, "session_id", "cwd");
constexpr auto list_sig = py::signature("NativeClient.list_sessions", 1, "cwd");
constexpr auto resume_sig = py::signature("NativeClient.resume_session", 2, "session_id", "cwd");
constexpr auto prompt_sig = py::signature("NativeClient.prompt", 1, "text", "session_id", "content_json");
constexpr auto send_prompt_sig = py::signature("NativeClient.send_prompt", 1, "text", "session_id", "content_json");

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

py::Result<py::Object> recv_update(Self& self) {
    return awaitable(
        [slots = self.slots](const py::LoopContext&) mutable { return sdk::recv_update(std::move(slots)); });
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

const PyMethodDef methods[] = {
    py::method_def<set_permission_callback, permission_sig>(
        "set_permission_callback",
        "set_permission_callback($self, callback)\n--\n\n"
        "Store a Python permission callback to be invoked for tool use requests.\n\n"
        "Must be called before `connect()`. The callback signature should be:\n"
        "`async def callback(tool_name: str, tool_input: str, context) -> PermissionResult`"),
    py::method_noargs_def<connect>("connect",
                                   "connect($self)\n--\n\n"
                                   "Spawn the agent subprocess and perform the ACP initialize handshake.\n\n"
                                   "Returns the agent's advertised [`Capabilities`]."),
    py::method_def<new_session, new_session_sig>(
        "new_session",
        "new_session($self, cwd=None, meta_json=None, mcp_servers_json=None)\n--\n\n"
        "Create a new ACP session and return its ID."),
    py::method_def<load_session, load_session_sig>(
        "load_session", "load_session($self, session_id, cwd)\n--\n\nResume an existing session by ID."),
    py::method_def<set_session_mode, set_mode_sig>(
        "set_session_mode",
        "set_session_mode($self, session_id, mode_id)\n--\n\n"
        "Set the agent mode for a session (e.g. \"ask\", \"code\", \"architect\")."),
    py::method_def<set_config_option, set_config_sig>(
        "set_config_option",
        "set_config_option($self, session_id, config_id, value)\n--\n\n"
        "Set a config option on a session (replaces set_mode/set_model)."),
    py::method_def<cancel_session, cancel_sig>(
        "cancel_session", "cancel_session($self, session_id)\n--\n\nCancel (interrupt) a running prompt in a session."),
    py::method_def<fork_session, fork_sig>(
        "fork_session",
        "fork_session($self, session_id, cwd)\n--\n\nFork a session, creating a new session with shared history."),
    py::method_def<list_sessions, list_sig>(
        "list_sessions", "list_sessions($self, cwd)\n--\n\nList available sessions. Returns JSON array."),
    py::method_def<resume_session, resume_sig>(
        "resume_session", "resume_session($self, session_id, cwd)\n--\n\nResume an existing agent-side session."),
    py::method_def<prompt, prompt_sig>("prompt",
                                       "prompt($self, text, session_id=None, content_json=None)\n--\n\n"
                                       "Send a prompt to the agent within the given (or default) session.\n\n"
                                       "Returns a list of [`Message`] objects. Streaming is handled at the\n"
                                       "Python layer by wrapping this in an async iterator."),
    py::method_def<send_prompt, send_prompt_sig>(
        "send_prompt",
        "send_prompt($self, text, session_id=None, content_json=None)\n--\n\n"
        "Send a prompt without waiting for completion.\n\n"
        "Use with [`recv_update`] for real-time streaming. The prompt is sent\n"
        "to the background ACP task and streaming events can be polled via\n"
        "`recv_update()` until `None` is returned."),
    py::method_noargs_def<recv_update>("recv_update",
                                       "recv_update($self)\n--\n\n"
                                       "Receive the next streaming update from the agent.\n\n"
                                       "Returns a [`SessionUpdate`] for each chunk (text, thought, tool use,\n"
                                       "mode change, plan, config, commands, usage, session info),\n"
                                       "or `None` when the prompt is complete."),
    py::method_noargs_def<capabilities>(
        "capabilities", "capabilities($self)\n--\n\nReturn the capabilities received during the initialize handshake."),
    py::method_noargs_def<agent_info>(
        "agent_info", "agent_info($self)\n--\n\nReturn agent info as a JSON string (name, version, title)."),
    py::method_noargs_def<disconnect>(
        "disconnect", "disconnect($self)\n--\n\nDisconnect from the agent and terminate the subprocess."),
    PyMethodDef{nullptr, nullptr, 0, nullptr},
};

}  // namespace
}  // namespace sdk

const py::ClassDef& py::ClassInfo<sdk::NativeClient>::def() {
    using T = sdk::NativeClient;
    static const ClassDef d{
        .name = "NativeClient",
        .doc =
            "NativeClient(config)\n--\n\n"
            "Native-side ACP client exposed to Python.\n\n"
            "The Python `velotra_sdk.Client` class wraps this to provide a friendlier\n"
            "async API. `NativeClient` manages the agent subprocess lifecycle and\n"
            "delegates protocol messages through the tavo handler chain.",
        .basicsize = sizeof(Holder<T>),
        .dealloc = &dealloc<T>,
        .construct = &constructor<sdk::make, sdk::new_sig>,
        .methods = sdk::methods,
    };
    return d;
}
