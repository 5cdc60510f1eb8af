#pragma once
// The body of the module: __version__ and the twenty-two classes, in registration order.
#include "py/error.hpp"
#include "py/object.hpp"

namespace sdk {

py::Status init_module(PyObject* module);

}  // namespace sdk
