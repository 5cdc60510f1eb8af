// `_velotra_sdk_testing`: reaches native paths of the module that no public method exposes yet
// (SdkError conversion on any thread, native constructors and copies, fault wrapping). Built from
// the same libraries as the module; never installed.
#include <stdexcept>
#include <thread>
#include <utility>

#include "py/bind.hpp"
#include "py/call.hpp"
#include "py/gil.hpp"
#include "py/module.hpp"
#include "sdk/values/capabilities.hpp"
#include "sdk/values/client_config.hpp"
#include "sdk/values/enums.hpp"
#include "sdk/errors/error.hpp"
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

constexpr auto error_sig = py::signature("sdk_error", 2, "kind", "message");

// The exception object that an SdkError becomes (returned, not raised).
Result<Object> sdk_error(std::uint64_t kind, std::string message) {
    auto e = make_error(kind, std::move(message));
    if (!e) return py::fail(std::move(e.error()));
    return std::move(*e).into_py_err().object();
}

// The same conversion made on a native thread that does not hold the interpreter lock.
Result<Object> sdk_error_on_thread(std::uint64_t kind, std::string message) {
    auto e = make_error(kind, std::move(message));
    if (!e) return py::fail(std::move(e.error()));
    std::optional<py::Error> out;
    {
        py::AllowThreads released;
        std::thread([&] { out.emplace(std::move(*e).into_py_err()); }).join();
    }
    return out->object();
}

Result<std::string> printed(std::uint64_t kind, std::string message) {
    auto e = make_error(kind, std::move(message));
    if (!e) return py::fail(std::move(e.error()));
    return e->to_string();
}

constexpr auto text_sig = py::signature("quoted", 1, "text");
Result<std::string> quoted(std::string text) { return sdk::quoted(text); }

constexpr auto code_point_sig = py::signature("printed_escaped", 1, "code_point");
Result<bool> printed_escaped(std::uint32_t code_point) { return text::printed_escaped(code_point); }

constexpr auto no_args = py::signature("testing", 0);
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

constexpr auto definition_sig = py::signature("copy_tool_definition", 1, "definition");
Result<std::vector<std::string>> copy_tool_definition(sdk::ToolDefinition d) {
    return std::vector<std::string>{d.name, d.description, d.input_schema};
}

constexpr auto proxy_sig = py::signature("copy_proxy_config", 1, "proxy");
Result<std::vector<std::string>> copy_proxy_config(sdk::ProxyConfig p) {
    p.command.insert(p.command.begin(), p.name);
    return p.command;
}

constexpr auto names_sig = py::signature("proxy_list", 1, "names");
Result<std::vector<sdk::ProxyConfig>> proxy_list(std::vector<std::string> names) {
    std::vector<sdk::ProxyConfig> out;
    for (auto& n : names) out.push_back({n, {n, "--flag"}});
    return out;
}

constexpr auto config_sig = py::signature("copy_client_config", 1, "config");
Result<sdk::ClientConfig> copy_client_config(sdk::ClientConfig c) { return c; }

constexpr auto hook_sig = py::signature("hook_type_value", 1, "hook_type");
Result<std::uint64_t> hook_type_value(sdk::HookType h) { return static_cast<std::uint64_t>(h); }

// Releases a reference on a native thread (which must take the interpreter lock to do so).
constexpr auto object_sig = py::signature("drop_on_thread", 1, "obj");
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

PyMethodDef functions[] = {
    py::function_def<sdk_error, error_sig>("sdk_error", nullptr),
    py::function_def<sdk_error_on_thread, error_sig>("sdk_error_on_thread", nullptr),
    py::function_def<printed, error_sig>("printed", nullptr),
    py::function_def<quoted, text_sig>("quoted", nullptr),
    py::function_def<unicode_version, no_args>("unicode_version", nullptr),
    py::function_def<printed_escaped, code_point_sig>("printed_escaped", nullptr),
    py::function_def<fault, text_sig>("fault", nullptr),
    py::function_def<native_capabilities, no_args>("native_capabilities", nullptr),
    py::function_def<native_messages, no_args>("native_messages", nullptr),
    py::function_def<native_session_update, no_args>("native_session_update", nullptr),
    py::function_def<copy_tool_definition, definition_sig>("copy_tool_definition", nullptr),
    py::function_def<copy_proxy_config, proxy_sig>("copy_proxy_config", nullptr),
    py::function_def<proxy_list, names_sig>("proxy_list", nullptr),
    py::function_def<copy_client_config, config_sig>("copy_client_config", nullptr),
    py::function_def<hook_type_value, hook_sig>("hook_type_value", nullptr),
    py::function_def<drop_on_thread, object_sig>("drop_on_thread", nullptr),
    py::function_def<hold, object_sig>("hold", nullptr),
    py::function_def<release_held_on_thread, no_args>("release_held_on_thread", nullptr),
    {},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_velotra_sdk_testing",
    "Test-only access to native paths of _velotra_sdk.",
    -1,
    functions,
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
