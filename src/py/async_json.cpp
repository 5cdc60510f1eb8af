#include "py/async_json.hpp"

#include "py/call.hpp"
#include "py/python.hpp"

namespace py {
namespace {

struct JsonApi {
    PyObject* loads;
    PyObject* dumps;
};

Result<JsonApi> json_api() noexcept {  // lock held; made once, never freed
    static JsonApi api{};
    if (!api.loads) {
        auto json = import("json");
        if (!json) return fail(std::move(json.error()));
        auto loads = getattr(json->get(), "loads");
        if (!loads) return fail(std::move(loads.error()));
        auto dumps = getattr(json->get(), "dumps");
        if (!dumps) return fail(std::move(dumps.error()));
        api = {loads->release(), dumps->release()};
    }
    return api;
}

}  // namespace

Result<Object> json_loads(PyObject* text) noexcept {
    auto api = json_api();
    if (!api) return fail(std::move(api.error()));
    return call(api->loads, {text});
}

Result<Object> json_dumps(PyObject* value) noexcept {
    auto api = json_api();
    if (!api) return fail(std::move(api.error()));
    return call(api->dumps, {value});
}

}  // namespace py
