/*
 * Builds the empty tuple that future_result gives an operation returning Done, reporting a failed
 * tuple creation through fetch_error.
 */
#include "py/outcome.hpp"

#include "py/python.hpp"

namespace py {

Result<Object> empty_tuple() noexcept {
    PyObject* t = PyTuple_New(0);
    if (!t) return fetch_error();
    return Object::steal(t);
}

}  // namespace py
