#include "py/async_json.hpp"

#include "py/call.hpp"
#include "py/python.hpp"

namespace py {
namespace {

// `json.<name>`, looked up through the import system on every use, as a Python caller would see it: a
// replaced `json` module or a patched function takes effect, and a failing import is that call's error.
Result<Object> json_function(const char* name) {
    auto json = import("json");
    if (!json) return fail(std::move(json.error()));
    return getattr(json->get(), name);
}

}  // namespace

Result<Object> json_loads(PyObject* text) {
    auto loads = json_function("loads");
    if (!loads) return loads;
    return call(loads->get(), {text});
}

Result<Object> json_dumps(PyObject* value) {
    auto dumps = json_function("dumps");
    if (!dumps) return dumps;
    return call(dumps->get(), {value});
}

}  // namespace py
