// `_velotra_sdk_testing`: reaches native paths of the module that no public method exposes yet
// (SdkError conversion on any thread, native constructors and copies, fault wrapping, a client's state held). Built
// from the same libraries as the module; never installed.
#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include "py/async_call.hpp"
#include "py/declare.hpp"
#include "py/call.hpp"
#include "py/gil.hpp"
#include "py/module.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "sdk/client/client.hpp"
#include "sdk/values/capabilities.hpp"
#include "sdk/values/client_config.hpp"
#include "sdk/values/enums.hpp"
#include "sdk/errors/outcome.hpp"
#include "sdk/values/message.hpp"
#include "sdk/values/proxy_config.hpp"
#include "sdk/values/quoted.hpp"
#include "sdk/values/session_update.hpp"
#include "sdk/values/tool_definition.hpp"
#include "text/unicode_table.hpp"

namespace {

using py::Object;
using py::Result;

Result<sdk::SdkError> make_error(std::uint64_t kind, std::string message) {
    if (kind > static_cast<std::uint64_t>(sdk::ErrorKind::Other))
        return py::fail(py::Error::make(py::ErrorType::ValueError, "no such error kind"));
    return sdk::SdkError(static_cast<sdk::ErrorKind>(kind), std::move(message));
}

// The exception object that an SdkError becomes (returned, not raised).
Result<Object> sdk_error(std::uint64_t kind, std::string message) {
    auto e = make_error(kind, std::move(message));
    if (!e) return py::fail(std::move(e.error()));
    return sdk::into_py_err(std::move(*e)).object();
}

// The same conversion made on a native thread that does not hold the interpreter lock.
Result<Object> sdk_error_on_thread(std::uint64_t kind, std::string message) {
    auto e = make_error(kind, std::move(message));
    if (!e) return py::fail(std::move(e.error()));
    std::optional<py::Error> out;
    {
        py::AllowThreads released;
        std::thread([&] { out.emplace(sdk::into_py_err(std::move(*e))); }).join();
    }
    return out->object();
}

Result<std::string> printed(std::uint64_t kind, std::string message) {
    auto e = make_error(kind, std::move(message));
    if (!e) return py::fail(std::move(e.error()));
    return e->to_string();
}

Result<std::string> quoted(std::string text) { return sdk::quoted(text); }

Result<bool> printed_escaped(std::uint32_t code_point) { return text::printed_escaped(code_point); }

Result<std::string> unicode_version() { return std::string(text::unicode_table_version()); }

Result<Object> fault(std::string text) { throw std::runtime_error(text); }

Result<Object> native_capabilities() { return py::wrap(sdk::Capabilities{true, false, true, {"ask", "code"}, {"m1"}}); }

Result<Object> native_messages() {
    std::vector<sdk::Message> ms;
    ms.push_back({sdk::MessageRole::Assistant, {{sdk::ContentType::Text, "hello", {}, {}, {}}}, "s1", "EndTurn"});
    ms.push_back({sdk::MessageRole::User, {}, {}, {}});
    return py::Convert<std::vector<sdk::Message>>::to(ms);
}

Result<Object> native_session_update() {
    sdk::SessionUpdate u;
    u.kind = sdk::UpdateKind::Done;
    u.stop_reason = "EndTurn";
    return py::wrap(std::move(u));
}

Result<std::vector<std::string>> copy_tool_definition(sdk::ToolDefinition d) {
    return std::vector<std::string>{d.name, d.description, d.input_schema};
}

Result<std::vector<std::string>> copy_proxy_config(sdk::ProxyConfig p) {
    p.command.insert(p.command.begin(), p.name);
    return p.command;
}

Result<std::vector<sdk::ProxyConfig>> proxy_list(std::vector<std::string> names) {
    std::vector<sdk::ProxyConfig> out;
    for (auto& n : names) out.push_back({n, {n, "--flag"}});
    return out;
}

Result<sdk::ClientConfig> copy_client_config(sdk::ClientConfig c) { return c; }

Result<std::uint64_t> hook_type_value(sdk::HookType h) { return static_cast<std::uint64_t>(h); }

// Releases a reference on a native thread (which must take the interpreter lock to do so).
Result<Object> drop_on_thread(Object obj) {
    py::Ref ref(std::move(obj));
    {
        py::AllowThreads released;
        std::thread([r = std::move(ref)]() mutable { r.reset(); }).join();
    }
    return py::none();
}

// One reference parked for a later release on a native thread (see release_held_on_thread).
py::Ref& held() {
    static py::Ref* r = new py::Ref;  // never destroyed: it may outlive the interpreter
    return *r;
}

Result<Object> hold(Object obj) {
    held() = py::Ref(std::move(obj));
    return py::none();
}

// Releases the parked reference on a native thread and waits for it. After interpreter shutdown
// has begun the thread must leak the reference instead of taking the interpreter lock.
Result<Object> release_held_on_thread() {
    py::AllowThreads released;
    std::thread([] { held().reset(); }).join();
    return py::none();
}

// Takes the client's state lock and holds it for `seconds` from the moment the returned awaitable completes: the
// client's calls made meanwhile wait for it, each where its call left it.
Result<Object> hold_client_state(Object client, double seconds) {
    auto native = py::unwrap<sdk::NativeClient>(client.get());
    if (!native) return py::fail(std::move(native.error()));
    auto op = [state = (*native)->slots.state, seconds](const py::LoopContext&) -> rt::Task<sdk::Outcome<py::Done>> {
        auto guard = co_await state->lock();
        auto hold = [](sdk::StateSlot::element_type::Guard held, double seconds) -> rt::Task<void> {
            co_await rt::sleep_for(
                std::chrono::duration_cast<rt::Clock::duration>(std::chrono::duration<double>(seconds)));
            (void)held;
        };
        rt::spawn(hold(std::move(guard), seconds));
        co_return py::Done{};
    };
    return py::run_async(std::move(op));
}

constexpr auto sdk_error_ = py::function<sdk_error>("sdk_error(kind, message)");
constexpr auto sdk_error_on_thread_ = py::function<sdk_error_on_thread>("sdk_error_on_thread(kind, message)");
constexpr auto printed_ = py::function<printed>("printed(kind, message)");
constexpr auto quoted_ = py::function<quoted>("quoted(text)");
constexpr auto unicode_version_ = py::function<unicode_version>("unicode_version()");
constexpr auto printed_escaped_ = py::function<printed_escaped>("printed_escaped(code_point)");
constexpr auto fault_ = py::function<fault>("fault(text)");
constexpr auto native_capabilities_ = py::function<native_capabilities>("native_capabilities()");
constexpr auto native_messages_ = py::function<native_messages>("native_messages()");
constexpr auto native_session_update_ = py::function<native_session_update>("native_session_update()");
constexpr auto copy_tool_definition_ = py::function<copy_tool_definition>("copy_tool_definition(definition)");
constexpr auto copy_proxy_config_ = py::function<copy_proxy_config>("copy_proxy_config(proxy)");
constexpr auto proxy_list_ = py::function<proxy_list>("proxy_list(names)");
constexpr auto copy_client_config_ = py::function<copy_client_config>("copy_client_config(config)");
constexpr auto hook_type_value_ = py::function<hook_type_value>("hook_type_value(hook_type)");
constexpr auto drop_on_thread_ = py::function<drop_on_thread>("drop_on_thread(obj)");
constexpr auto hold_ = py::function<hold>("hold(obj)");
constexpr auto release_held_on_thread_ = py::function<release_held_on_thread>("release_held_on_thread()");
constexpr auto hold_client_state_ = py::function<hold_client_state>("hold_client_state(client, seconds)");

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_velotra_sdk_testing",
    "Test-only access to native paths of _velotra_sdk.",
    -1,
    py::function_table<sdk_error_, sdk_error_on_thread_, printed_, quoted_, unicode_version_, printed_escaped_, fault_,
                       native_capabilities_, native_messages_, native_session_update_, copy_tool_definition_,
                       copy_proxy_config_, proxy_list_, copy_client_config_, hook_type_value_, drop_on_thread_, hold_,
                       release_held_on_thread_, hold_client_state_>(),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// This extension has its own copy of the class caches: point them at the module's classes, so that
// objects go both ways between the two.
template <class T>
py::Status adopt(PyObject* module, const char* name) {
    auto cls = py::getattr(module, name);
    if (!cls) return py::fail(std::move(cls.error()));
    py::adopt_class<T>(reinterpret_cast<PyTypeObject*>(cls->get()));
    return {};
}

py::Status adopt_module_classes() {
    auto m = py::import("velotra_sdk._velotra_sdk");
    if (!m) return py::fail(std::move(m.error()));
    const std::pair<py::Status (*)(PyObject*, const char*), const char*> classes[] = {
        {&adopt<sdk::Capabilities>, "Capabilities"},
        {&adopt<sdk::MessageRole>, "MessageRole"},
        {&adopt<sdk::ContentType>, "ContentType"},
        {&adopt<sdk::ContentBlock>, "ContentBlock"},
        {&adopt<sdk::Message>, "Message"},
        {&adopt<sdk::UpdateKind>, "UpdateKind"},
        {&adopt<sdk::SessionUpdate>, "SessionUpdate"},
        {&adopt<sdk::ClientConfig>, "ClientConfig"},
        {&adopt<sdk::ToolDefinition>, "ToolDefinition"},
        {&adopt<sdk::HookType>, "HookType"},
        {&adopt<sdk::ProxyConfig>, "ProxyConfig"},
        {&adopt<sdk::NativeClient>, "NativeClient"},
    };
    for (auto [step, name] : classes)
        if (auto ok = step(m->get(), name); !ok) return ok;
    return {};
}

}  // namespace

PyMODINIT_FUNC PyInit__velotra_sdk_testing() {
    return py::entry([]() -> Result<Object> {
        if (auto ok = adopt_module_classes(); !ok) return py::fail(std::move(ok.error()));
        // This shared object has its own copy of the exit gate, too.
        if (auto ok = py::install_exit_gate(); !ok) return py::fail(std::move(ok.error()));
        auto m = Object::steal(PyModule_Create(&module_def));
        if (!m) return py::fetch_error();
        return m;
    });
}
