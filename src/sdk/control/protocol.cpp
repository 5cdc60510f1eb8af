#include "sdk/control/protocol.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "py/async_call.hpp"
#include "py/declare.hpp"
#include "py/python.hpp"
#include "rt/fork.hpp"
#include "sdk/control/ops.hpp"
#include "sdk/errors/outcome.hpp"

namespace sdk {

NativeControlProtocol::NativeControlProtocol()
    : state(std::make_shared<control::ControlState>()),
      tasks(std::make_shared<control::TaskCell>()),
      generation(rt::fork_generation()) {}

NativeControlProtocol::~NativeControlProtocol() {
    if (!state || !tasks) return;
    if (generation == rt::fork_generation())
        control::drop({state, tasks});
    else
        rt::leave_behind(control::Cells{std::move(state), std::move(tasks)});  // a forked child drops the parent's
}

void NativeControlProtocol::visit_owned(py::Visit& visit) {
    visit(permission_callback);
    visit(hook_callback);
    visit(mcp_callback);
}

void NativeControlProtocol::clear_owned() {
    py::Ref taken[] = {std::move(permission_callback), std::move(hook_callback), std::move(mcp_callback)};
    for (py::Ref& callback : taken) callback.reset();  // all three gone first: a finaliser finds the object cleared
}

namespace {

using Self = NativeControlProtocol;

// Makes the object's cells ones this process may use: in a forked child, fresh ones (see control::after_fork).
Self& here(Self& self) {
    if (self.generation != rt::fork_generation()) {
        auto fresh = control::after_fork({std::move(self.state), std::move(self.tasks)});
        self.state = std::move(fresh.state);
        self.tasks = std::move(fresh.tasks);
        self.generation = rt::fork_generation();
    }
    return self;
}

control::Cells cells_of(Self& self) { return {here(self).state, self.tasks}; }

// The control operations' results as the bridge takes them.
rt::Task<Outcome<Done>> start_op(control::Cells cells, std::int64_t stdin_fd, std::int64_t stdout_fd) {
    co_await control::start(std::move(cells), stdin_fd, stdout_fd);
    co_return Done{};
}

rt::Task<Outcome<Done>> stop_op(control::Cells cells) {
    co_await control::stop(std::move(cells));
    co_return Done{};
}

rt::Task<Outcome<std::string>> request_op(std::shared_ptr<control::ControlState> state,
                                          std::shared_ptr<rt::Caller> caller, std::string subtype, std::string data) {
    co_return co_await control::send_request(std::move(state), std::move(caller), std::move(subtype), std::move(data));
}

rt::Task<Outcome<Done>> response_op(std::shared_ptr<control::ControlState> state, std::string request_id,
                                    std::string subtype, std::string data) {
    auto sent =
        co_await control::send_response(std::move(state), std::move(request_id), std::move(subtype), std::move(data));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return Done{};
}

// A received line stays with the call until the bridge has handed it to its caller (delivered): dropped
// before that (the future was cancelled, or the task awaiting it), it goes back to the head of the queue.
struct Received {
    explicit Received(control::ReceivedLine l) : line(std::move(l)) {}
    control::ReceivedLine line;
    py::Result<py::Object> into_python() && {
        const auto* taken = line.line();
        return taken ? py::str(taken->text.view()) : py::Object::borrow(Py_None);
    }
    void delivered() noexcept { line.delivered(); }
};

rt::Task<Outcome<Received>> recv_op(std::shared_ptr<control::ControlState> state) {
    auto line = co_await control::recv_message(std::move(state));
    Outcome<Received> received(std::in_place, std::move(line));
    co_return received;
}

rt::Task<Outcome<bool>> is_running_op(std::shared_ptr<control::ControlState> state) {
    co_return co_await control::is_running(std::move(state));
}

py::Result<Self> make() { return Self{}; }

py::Result<py::Object> start(Self& self, std::int64_t stdin_fd, std::int64_t stdout_fd) {
    auto future = py::run_async([cells = cells_of(self), stdin_fd, stdout_fd](const py::LoopContext&) {
        return start_op(cells, stdin_fd, stdout_fd);
    });
    // Set before the object can go (this call holds it), and only once a task may exist.
    if (future) self.tasks->start_called.store(true);
    return future;
}

py::Result<py::Object> send_control_request(Self& self, std::string subtype, std::string data) {
    // Watches its caller: a request given up before its line is written is never written.
    return py::run_async(
        [state = here(self).state, subtype = std::move(subtype), data = std::move(data)](
            const py::LoopContext&, const std::shared_ptr<rt::Caller>& caller) mutable {
            return request_op(state, caller, std::move(subtype), std::move(data));
        },
        py::Start::OnWorker);  // it always waits for the answer
}

py::Result<py::Object> send_control_response(Self& self, std::string request_id, std::string subtype,
                                             std::string data) {
    return py::run_async([state = here(self).state, request_id = std::move(request_id), subtype = std::move(subtype),
                          data = std::move(data)](const py::LoopContext&) mutable {
        return response_op(state, std::move(request_id), std::move(subtype), std::move(data));
    });
}

// A line already waiting is taken on the calling thread, its future returned completed. (The same GCC
// warning as for recv_op above, on the outcome built here.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
py::Result<py::Object> recv_message(Self& self) {
    auto now = [&state = here(self).state]() -> std::optional<Outcome<Received>> {
        auto line = control::try_recv_message(state);
        if (!line) return std::nullopt;
        return Outcome<Received>(std::in_place, std::move(*line));
    };
    auto op = [state = self.state](const py::LoopContext&) { return recv_op(state); };
    return py::run_async_or_now(std::move(now), std::move(op));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

py::Result<py::Object> is_running(Self& self) {
    return py::run_async([state = here(self).state](const py::LoopContext&) { return is_running_op(state); });
}

py::Result<py::Object> stop(Self& self) {
    return py::run_async([cells = cells_of(self)](const py::LoopContext&) { return stop_op(cells); });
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

constexpr auto new_ = py::constructor<make>(
    "NativeControlProtocol()",
    "Bidirectional control protocol handler.\n\nReads JSON messages from agent stdout in a background task, "
    "classifies\nthem as control requests or conversation messages, and routes accordingly.");
constexpr auto start_ = py::method<start>(
    "start(stdin_fd, stdout_fd)",
    "Start the control protocol read/write loops.\n\nTakes ownership of the agent's stdin and stdout streams.");
constexpr auto send_control_request_ = py::method<send_control_request>(
    "send_control_request(subtype, data)",
    "Send a control request from the SDK to the agent.\n\nReturns the JSON response data from the agent.");
constexpr auto send_control_response_ = py::method<send_control_response>(
    "send_control_response(request_id, subtype, data)", "Send a control response from the SDK back to the agent.");
constexpr auto recv_message_ = py::method<recv_message>(
    "recv_message()",
    "Receive the next message from the conversation channel.\n\nReturns ``None`` if the channel is closed.");
constexpr auto set_permission_callback_ =
    py::method<set_permission_callback>("set_permission_callback(callback)", "Register the permission check callback.");
constexpr auto set_hook_callback_ =
    py::method<set_hook_callback>("set_hook_callback(callback)", "Register the hook dispatch callback.");
constexpr auto set_mcp_callback_ =
    py::method<set_mcp_callback>("set_mcp_callback(callback)", "Register the MCP tool request callback.");
constexpr auto is_running_ = py::method<is_running>("is_running()", "Whether the protocol is currently running.");
constexpr auto stop_ = py::method<stop>("stop()", "Shut down the control protocol read/write loops.");

}  // namespace
}  // namespace sdk

const py::ClassDef& py::ClassInfo<sdk::NativeControlProtocol>::def() {
    using namespace sdk;
    static const ClassDef d =
        active_class<new_, start_, send_control_request_, send_control_response_, recv_message_,
                     set_permission_callback_, set_hook_callback_, set_mcp_callback_, is_running_, stop_>();
    return d;
}
