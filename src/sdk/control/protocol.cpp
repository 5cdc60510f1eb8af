#include "sdk/control/protocol.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "py/async_call.hpp"
#include "py/bind.hpp"
#include "py/python.hpp"
#include "sdk/control/ops.hpp"

namespace sdk {

NativeControlProtocol::NativeControlProtocol()
    : state(std::make_shared<control::ControlState>()), tasks(std::make_shared<control::TaskCell>()) {}

NativeControlProtocol::~NativeControlProtocol() {
    if (state && tasks) control::drop({state, tasks});
}

namespace {

using Self = NativeControlProtocol;

control::Cells cells_of(const Self& self) { return {self.state, self.tasks}; }

// The bridge wants a value from every operation; these give the ones that return nothing a token.
using Done = std::monostate;

rt::Task<Done> start_op(control::Cells cells, std::int64_t stdin_fd, std::int64_t stdout_fd) {
    co_await control::start(std::move(cells), stdin_fd, stdout_fd);
    co_return Done{};
}

rt::Task<Done> stop_op(control::Cells cells) {
    co_await control::stop(std::move(cells));
    co_return Done{};
}

py::Result<py::Object> empty(Done) { return py::empty_tuple(); }

py::Result<py::Object> to_python(SdkResult<void>&& r) {
    if (!r) return py::fail(std::move(r.error()).into_py_err());
    return py::empty_tuple();
}

py::Result<py::Object> to_python(SdkResult<std::string>&& r) {
    if (!r) return py::fail(std::move(r.error()).into_py_err());
    return py::str(*r);
}

py::Result<py::Object> to_python(std::optional<std::string>&& line) {
    if (!line) return py::Object::borrow(Py_None);
    return py::str(*line);
}

py::Result<py::Object> to_python(bool b) { return py::Object::borrow(b ? Py_True : Py_False); }

constexpr auto new_sig = py::signature("NativeControlProtocol.__new__", 0);
constexpr auto start_sig = py::signature("NativeControlProtocol.start", 2, "stdin_fd", "stdout_fd");
constexpr auto request_sig = py::signature("NativeControlProtocol.send_control_request", 2, "subtype", "data");
constexpr auto response_sig =
    py::signature("NativeControlProtocol.send_control_response", 3, "request_id", "subtype", "data");
constexpr auto permission_sig = py::signature("NativeControlProtocol.set_permission_callback", 1, "callback");
constexpr auto hook_sig = py::signature("NativeControlProtocol.set_hook_callback", 1, "callback");
constexpr auto mcp_sig = py::signature("NativeControlProtocol.set_mcp_callback", 1, "callback");

py::Result<Self> make() { return Self{}; }

py::Result<py::Object> start(Self& self, std::int64_t stdin_fd, std::int64_t stdout_fd) {
    auto future = py::run_async([cells = cells_of(self), stdin_fd,
                                 stdout_fd](const py::LoopContext&) { return start_op(cells, stdin_fd, stdout_fd); },
                                empty);
    // Set before the object can go (this call holds it), and only once a task may exist.
    if (future) self.tasks->start_called.store(true);
    return future;
}

py::Result<py::Object> send_control_request(Self& self, std::string subtype, std::string data) {
    return py::run_async(
        [state = self.state, subtype = std::move(subtype), data = std::move(data)](const py::LoopContext&) mutable {
            return control::send_request(state, std::move(subtype), std::move(data));
        },
        [](SdkResult<std::string>&& r) { return to_python(std::move(r)); });
}

py::Result<py::Object> send_control_response(Self& self, std::string request_id, std::string subtype,
                                             std::string data) {
    return py::run_async(
        [state = self.state, request_id = std::move(request_id), subtype = std::move(subtype),
         data = std::move(data)](const py::LoopContext&) mutable {
            return control::send_response(state, std::move(request_id), std::move(subtype), std::move(data));
        },
        [](SdkResult<void>&& r) { return to_python(std::move(r)); });
}

py::Result<py::Object> recv_message(Self& self) {
    return py::run_async([state = self.state](const py::LoopContext&) { return control::recv_message(state); },
                         [](control::ReceivedLine&& line) { return to_python(std::move(line).claim()); });
}

py::Result<py::Object> is_running(Self& self) {
    return py::run_async([state = self.state](const py::LoopContext&) { return control::is_running(state); },
                         [](bool b) { return to_python(b); });
}

py::Result<py::Object> stop(Self& self) {
    return py::run_async([cells = cells_of(self)](const py::LoopContext&) { return stop_op(cells); }, empty);
}

// Stores `callback` (lock held); the one held before is released only after the swap, so that its
// finaliser sees the new value should it look.
py::Result<py::Object> replace(py::Ref& cell, py::Object callback) {
    py::Ref old = std::exchange(cell, py::Ref(std::move(callback)));
    old.reset();
    return py::Object::borrow(Py_None);
}

py::Result<py::Object> set_permission_callback(Self& self, py::Object callback) {
    return replace(self.permission_callback, std::move(callback));
}
py::Result<py::Object> set_hook_callback(Self& self, py::Object callback) {
    return replace(self.hook_callback, std::move(callback));
}
py::Result<py::Object> set_mcp_callback(Self& self, py::Object callback) {
    return replace(self.mcp_callback, std::move(callback));
}

// The stored callbacks may refer back to this object (a bound method of its owner, say): take part in
// garbage collection so that such a cycle can be freed.
int traverse(PyObject* o, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(o));
    Self& self = py::payload<Self>(o);
    for (py::Ref* cell : {&self.permission_callback, &self.hook_callback, &self.mcp_callback}) Py_VISIT(cell->get());
    return 0;
}

int clear(PyObject* o) {
    Self& self = py::payload<Self>(o);
    for (py::Ref* cell : {&self.permission_callback, &self.hook_callback, &self.mcp_callback}) {
        py::Ref old = std::move(*cell);
        old.reset();
    }
    return 0;
}

const PyMethodDef methods[] = {
    py::method_def<start, start_sig>(
        "start",
        "start($self, stdin_fd, stdout_fd)\n--\n\nStart the control protocol read/write loops.\n\n"
        "Takes ownership of the agent's stdin and stdout streams."),
    py::method_def<send_control_request, request_sig>(
        "send_control_request",
        "send_control_request($self, subtype, data)\n--\n\nSend a control request from the SDK to the agent.\n\n"
        "Returns the JSON response data from the agent."),
    py::method_def<send_control_response, response_sig>(
        "send_control_response",
        "send_control_response($self, request_id, subtype, data)\n--\n\n"
        "Send a control response from the SDK back to the agent."),
    py::method_noargs_def<recv_message>(
        "recv_message",
        "recv_message($self)\n--\n\nReceive the next message from the conversation channel.\n\n"
        "Returns ``None`` if the channel is closed."),
    py::method_def<set_permission_callback, permission_sig>(
        "set_permission_callback",
        "set_permission_callback($self, callback)\n--\n\nRegister the permission check callback."),
    py::method_def<set_hook_callback, hook_sig>(
        "set_hook_callback", "set_hook_callback($self, callback)\n--\n\nRegister the hook dispatch callback."),
    py::method_def<set_mcp_callback, mcp_sig>(
        "set_mcp_callback", "set_mcp_callback($self, callback)\n--\n\nRegister the MCP tool request callback."),
    py::method_noargs_def<is_running>("is_running",
                                      "is_running($self)\n--\n\nWhether the protocol is currently running."),
    py::method_noargs_def<stop>("stop", "stop($self)\n--\n\nShut down the control protocol read/write loops."),
    PyMethodDef{nullptr, nullptr, 0, nullptr},
};

}  // namespace
}  // namespace sdk

const py::ClassDef& py::ClassInfo<sdk::NativeControlProtocol>::def() {
    using T = sdk::NativeControlProtocol;
    static const ClassDef d{
        .name = "NativeControlProtocol",
        .doc =
            "NativeControlProtocol()\n--\n\nBidirectional control protocol handler.\n\nReads JSON messages from agent "
            "stdout in a background task, classifies\nthem as control requests or conversation messages, and routes "
            "accordingly.",
        .basicsize = sizeof(Holder<T>),
        .dealloc = &dealloc<T>,
        .construct = &constructor<sdk::make, sdk::new_sig>,
        .methods = sdk::methods,
        .traverse = &sdk::traverse,
        .clear = &sdk::clear,
    };
    return d;
}
