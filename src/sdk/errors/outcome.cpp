#include "sdk/errors/outcome.hpp"

#include <string>

#include "py/call.hpp"
#include "py/convert.hpp"
#include "py/gil.hpp"

namespace sdk {
namespace {

// The exception from the package's class; the interpreter's error when a step fails.
py::Result<py::Object> package_exception(ErrorKind kind, PyObject* text) {
    auto module = py::import("velotra_sdk.exceptions");
    if (!module) return module;
    auto cls = py::getattr(module->get(), std::string(exception_class_name(kind)).c_str());
    if (!cls) return cls;
    return py::call(cls->get(), {text});
}

}  // namespace

py::Error into_py_err(SdkError&& error) {
    std::string printed = error.to_string();
    auto gil = py::Gil::acquire();
    if (!gil) return py::Error::lost();
    auto text = py::str(printed);
    if (!text) return std::move(text.error());
    auto exc = package_exception(error.kind(), text->get());
    if (!exc) return py::Error::runtime_error(printed);  // the failing step's error is dropped unseen
    return py::Error::from_instance(std::move(*exc));
}

}  // namespace sdk
