#include "sdk/client/permission/permission.hpp"

#include <boost/system/system_error.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/write.hpp"
#include "py/async_await.hpp"
#include "py/call.hpp"
#include "py/context_var.hpp"
#include "py/convert.hpp"
#include "py/gil.hpp"
#include "py/python.hpp"
#include "rt/blocking.hpp"
#include "rt/run_on.hpp"
#include "sdk/client/permission/permission_choice.hpp"

namespace sdk {
namespace {

// Why the request is refused, on standard error, with the exception's traceback (lock held).
void report_refusal(std::string_view tool_name, std::string_view what, const py::Error& error) {
    std::string line = "velotra-sdk: permission refused for tool ";
    json::write_string(line, tool_name);  // quoted and escaped: the name is the agent's text
    line += ": ";
    line += what;
    line += '\n';
    PySys_FormatStderr("%s", line.c_str());
    if (!error.is_lost()) PyErr_DisplayException(error.get());
}

// Python's hasattr(value, "__await__"): only an AttributeError means absent (lock held).
py::Result<bool> is_awaitable(PyObject* value) {
    auto found = py::getattr(value, "__await__");
    if (found) return true;
    if (found.error().is_instance(PyExc_AttributeError)) return false;
    return py::fail(std::move(found.error()));
}

// {"tool_name", "tool_input", "tool_use_id", "session_id"} in this order; the first two are the very objects
// passed as the callback's first two arguments (lock held).
py::Result<py::Object> context_dict(PyObject* name, PyObject* input, const PermissionQuestion& q) {
    auto dict = py::Object::steal(PyDict_New());
    if (!dict) return py::fetch_error();
    auto id = py::str(q.tool_use_id);
    if (!id) return id;
    auto session = py::str(q.session_id);
    if (!session) return session;
    const std::pair<const char*, PyObject*> members[] = {
        {"tool_name", name}, {"tool_input", input}, {"tool_use_id", id->get()}, {"session_id", session->get()}};
    for (const auto& [key, value] : members) {
        if (PyDict_SetItemString(dict.get(), key, value) != 0) return py::fetch_error();
    }
    return dict;
}

// The serial of the running turn's request whose callback the calling context serves (DecidingRequests).
py::ContextVar deciding_request("velotra_sdk.deciding_permission");

// The loop with a copy of its context in which `serial` is the request being decided: the callback, its awaitable
// and every task they start run there (lock held).
py::Result<py::LoopContext> deciding_context(const py::LoopContext& loop, std::uint64_t serial) {
    auto context = py::call_method(loop.context(), "copy", {});
    if (!context) return py::fail(std::move(context.error()));
    auto value = py::Object::steal(PyLong_FromUnsignedLongLong(serial));
    if (!value) return py::fetch_error();
    if (auto set = deciding_request.set_in(context->get(), value.get()); !set) return py::fail(std::move(set.error()));
    return py::LoopContext(py::Ref::borrow(loop.loop()), std::move(*context), loop.queue());
}

// The callback's result, or the awaitable it returned on its way through the loop.
using Called = std::variant<py::Object, py::PendingAwait>;

// Calls the callback in the loop's context (lock held).
py::Result<Called> call_in(const py::LoopContext& loop, PyObject* callback, const PermissionQuestion& q) {
    auto name = py::str(q.tool_name);
    if (!name) return py::fail(std::move(name.error()));
    auto input = py::str(q.tool_input);
    if (!input) return py::fail(std::move(input.error()));
    auto context = context_dict(name->get(), input->get(), q);
    if (!context) return py::fail(std::move(context.error()));
    auto returned = loop.call(callback, {name->get(), input->get(), context->get()});
    if (!returned) return py::fail(std::move(returned.error()));
    auto awaitable = is_awaitable(returned->get());
    if (!awaitable) return py::fail(std::move(awaitable.error()));
    if (*awaitable) return Called(py::PendingAwait::start(loop, returned->get()));
    return Called(std::move(*returned));
}

// Calls the callback; `serial`, when not 0, marks the calling context as deciding that request (lock held).
py::Result<Called> call_callback(const py::LoopContext& loop, PyObject* callback, const PermissionQuestion& q,
                                 std::uint64_t serial) {
    std::optional<py::LoopContext> marked;
    if (serial != 0) {
        auto made = deciding_context(loop, serial);
        if (!made) return py::fail(std::move(made.error()));
        marked.emplace(std::move(*made));
    }
    return call_in(marked ? *marked : loop, callback, q);
}

// A result refuses when its `reason` is anything but None, or when its `decision` is the string "deny" (the
// module's own PermissionResponse("deny") says so by its decision alone); a result without `decision` is read by
// its reason. A failure names the attribute that could not be read in `unreadable` (lock held).
py::Result<bool> allows(PyObject* result, const char*& unreadable) {
    unreadable = "the permission result has no readable reason";
    auto reason = py::getattr(result, "reason");
    if (!reason) return py::fail(std::move(reason.error()));
    if (reason->get() != Py_None) return false;
    unreadable = "the permission result has no readable decision";
    auto decision = py::getattr(result, "decision");
    if (!decision) {
        if (decision.error().is_instance(PyExc_AttributeError)) return true;
        return py::fail(std::move(decision.error()));
    }
    return !(PyUnicode_Check(decision->get()) && PyUnicode_CompareWithASCIIString(decision->get(), "deny") == 0);
}

// How far asking got on the thread that called the callback. Only Refs and native values: it may be dropped on
// any thread, without the lock.
struct Asked {
    std::optional<bool> decided;              // decided without a result to read
    py::Ref result;                           // a plain result
    std::optional<py::PendingAwait> pending;  // an awaitable on its way through the loop
};

// Calls the callback. Runs on a thread of the blocking pool: it waits there for the lock, and the callback may
// block as long as it likes, while the connection's worker is free and the connection can end without it (the
// thread then finishes when the callback returns, and what it returned is dropped). A decision called off before
// the callback is called never calls it: the cancel that called it off may have returned to its caller while this
// thread waited for the lock.
Asked call_asking(PermissionSlot& slot, const py::LoopContext& loop, const PermissionQuestion& q, std::uint64_t serial,
                  const rt::Canceller& decision) {
    Asked asked;
    const bool entered = py::with_gil([&] {
        if (decision.requested()) {
            asked.decided = false;  // answered `cancelled` already
            return;
        }
        py::Object callback;
        bool collected;
        {
            std::lock_guard lock(slot.mutex);
            callback = slot.callback.object();
            collected = slot.collected;
        }
        if (collected) {
            asked.decided = false;  // the client was collected: nobody is left to ask
            return;
        }
        if (!callback || callback.get() == Py_None) {
            asked.decided = true;
            return;
        }
        auto called = call_callback(loop, callback.get(), q, serial);
        if (!called) {
            report_refusal(q.tool_name, "the permission callback raised", called.error());
            asked.decided = false;
        } else if (auto* value = std::get_if<py::Object>(&*called)) {
            asked.result = py::Ref(std::move(*value));
        } else {
            asked.pending.emplace(std::move(std::get<py::PendingAwait>(*called)));
        }
        // `callback` is released here: with the lock held, and not under the slot's mutex.
    });
    if (!entered) asked.decided = false;  // the interpreter is finalising: nobody can be asked
    return asked;
}

// Reads the decision from the callback's result, or from its awaitable's outcome (on the blocking pool too).
bool judge(py::Ref result, std::optional<py::Awaited> awaited, const std::string& tool_name) {
    bool allow = false;
    py::with_gil([&] {
        if (awaited) {
            const bool cancelled = awaited->kind() == py::Awaited::Kind::Cancelled;
            auto value = std::move(*awaited).take();
            if (!value) {
                report_refusal(tool_name,
                               cancelled ? "the permission callback was cancelled" : "the permission callback raised",
                               value.error());
                return;  // nothing is held: the outcome was taken
            }
            result = py::Ref(std::move(*value));
        }
        const char* unreadable = nullptr;
        auto allowed = allows(result.get(), unreadable);
        if (allowed)
            allow = *allowed;
        else
            report_refusal(tool_name, unreadable, allowed.error());
        result.reset();
    });
    return allow;  // finalising meanwhile: refused, and `result` is leaked by its Ref
}

// The decision of the callback. Refuses whenever the callback could not be consulted to the end. Every step
// that needs the interpreter runs on the blocking pool; the awaitable's outcome is awaited without a thread.
rt::Task<bool> ask(std::shared_ptr<PermissionSlot> slot, std::shared_ptr<const py::LoopContext> loop,
                   PermissionQuestion q, std::uint64_t serial, rt::Canceller decision) {
    if (!slot) co_return true;
    auto call = [slot, loop, q, serial, decision] { return call_asking(*slot, *loop, q, serial, decision); };
    Asked asked = co_await rt::blocking(std::move(call));
    if (asked.decided) co_return *asked.decided;
    std::optional<py::Awaited> awaited;
    if (asked.pending) awaited.emplace(co_await asked.pending->wait());
    auto decide = [result = std::move(asked.result), awaited = std::move(awaited), name = q.tool_name]() mutable {
        return judge(std::move(result), std::move(awaited), name);
    };
    co_return co_await rt::blocking(std::move(decide));
}

}  // namespace

py::Result<bool> called_while_deciding(const DecidingRequests& deciding) {
    auto serial = deciding_request.get(Py_None);
    if (!serial) return py::fail(std::move(serial.error()));
    if (!PyLong_Check(serial->get())) return false;
    const unsigned long long value = PyLong_AsUnsignedLongLong(serial->get());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return py::fetch_error();
    return deciding.contains(value);
}

rt::Task<tavo::jsonrpc::Status> handle_permission_request(acp::RequestPermissionRequest request, PermissionReply reply,
                                                          std::shared_ptr<PermissionSlot> slot,
                                                          std::shared_ptr<const py::LoopContext> loop,
                                                          std::shared_ptr<PendingPermissions> pending,
                                                          std::shared_ptr<DecidingRequests> deciding) {
    PermissionQuestion question = permission_question(request);
    std::optional<bool> allow;
    if (!pending->turn_cancelled(question.session_id)) {
        // The decision runs beside the connection, on its strand, so that a cancellation of the session can call
        // it off alone.
        rt::Canceller decision(co_await boost::asio::this_coro::executor);
        std::optional<DecidingRequests::Mark> mark;
        if (pending->of_running_turn(question.session_id)) mark.emplace(std::move(deciding));
        const std::uint64_t serial = mark ? mark->serial() : 0;
        PendingPermissions::Entry entry(*pending, question.session_id, decision, std::move(mark));
        try {
            allow = co_await rt::run_on(decision,
                                        ask(std::move(slot), std::move(loop), std::move(question), serial, decision));
        } catch (const boost::system::system_error&) {
            if (!decision.requested()) throw;  // the connection is going
        }
    }
    auto outcome = allow ? choose_outcome(*allow, request.options) : acp::RequestPermissionOutcome::cancelled();
    acp::RequestPermissionResponse response{std::move(outcome), std::nullopt};
    co_return std::move(reply).respond(std::move(response));
}

}  // namespace sdk
