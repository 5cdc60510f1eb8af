#pragma once
// Python's own json module for callbacks that take or return structured data: the texts they produce
// keep json.dumps' default form (a space after each colon and comma), which callers may rely on.
// Both are looked up in the module `json` at each call.
#include <string_view>

#include "py/error.hpp"
#include "py/object.hpp"

namespace py {

// json.loads(text) (lock held).
Result<Object> json_loads(PyObject* text);
// json.dumps(value) with the default arguments; the result is a str (lock held).
Result<Object> json_dumps(PyObject* value);

}  // namespace py
