/*
 * Fills the extension module: sets __version__, then adds each exposed class through
 * py::add_class. Every step has one shape, a function that takes the module and returns a
 * py::Status, so add_version, the three grouping helpers and single add_class instantiations share
 * one list in init_module. Each list, including init_module's own, is run in order and stops at
 * the first failing step, returning that step's status.
 */
#include "sdk/module/registration.hpp"

#include "py/convert.hpp"
#include "py/module.hpp"
#include "sdk/values/capabilities.hpp"
#include "sdk/client/client.hpp"
#include "sdk/values/client_config.hpp"
#include "sdk/control/protocol.hpp"
#include "sdk/values/control_values.hpp"
#include "sdk/values/enums.hpp"
#include "sdk/registries/hooks.hpp"
#include "sdk/values/message.hpp"
#include "sdk/values/permission.hpp"
#include "sdk/registries/proxy.hpp"
#include "sdk/values/proxy_config.hpp"
#include "sdk/values/result_message.hpp"
#include "sdk/values/session_update.hpp"
#include "sdk/values/stream_event.hpp"
#include "sdk/values/tool_definition.hpp"
#include "sdk/registries/tools.hpp"

namespace sdk {
namespace {

using Step = py::Status (*)(PyObject*);

// The version text becomes a Python str first; if that conversion fails, its error is the step's
// failure and no attribute is added.
py::Status add_version(PyObject* m) {
    auto v = py::str(VELOTRA_VERSION);
    if (!v) return py::fail(std::move(v.error()));
    return py::add(m, "__version__", std::move(*v));
}

py::Status register_value_classes(PyObject* m) {
    // Each &py::add_class<T> converts to Step, so one braced list of pointers covers the group and
    // one loop runs it.
    for (Step s : {&py::add_class<Capabilities>, &py::add_class<MessageRole>, &py::add_class<ContentType>,
                   &py::add_class<ContentBlock>, &py::add_class<Message>, &py::add_class<UpdateKind>,
                   &py::add_class<SessionUpdate>, &py::add_class<ClientConfig>, &py::add_class<ToolDefinition>,
                   &py::add_class<PermissionRequest>, &py::add_class<PermissionResponse>, &py::add_class<ResultMessage>,
                   &py::add_class<StreamEvent>})
        if (auto ok = s(m); !ok) return ok;
    // An empty Status means the whole group was added.
    return {};
}

py::Status register_control_classes(PyObject* m) {
    for (Step s :
         {&py::add_class<ControlMessage>, &py::add_class<ControlResponse>, &py::add_class<NativeControlProtocol>})
        if (auto ok = s(m); !ok) return ok;
    return {};
}

py::Status register_proxy_classes(PyObject* m) {
    for (Step s : {&py::add_class<ProxyConfig>, &py::add_class<NativeProxyChain>})
        if (auto ok = s(m); !ok) return ok;
    return {};
}

}  // namespace

// The order of this array is the order in which the attributes are added to the module.
py::Status init_module(PyObject* module) {
    constexpr Step steps[] = {
        &add_version,
        &register_value_classes,
        &register_control_classes,
        &py::add_class<NativeClient>,
        &py::add_class<NativeToolRegistry>,
        &py::add_class<HookType>,
        &py::add_class<NativeHookDispatcher>,
        &register_proxy_classes,
    };
    // Short-circuits: once a step fails, the later steps never run, so the classes after it are
    // not added.
    for (Step s : steps)
        if (auto ok = s(module); !ok) return ok;
    return {};
}

}  // namespace sdk
