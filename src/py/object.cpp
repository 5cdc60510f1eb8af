#include "py/object.hpp"

#include "py/gil.hpp"
#include "py/python.hpp"

namespace py::detail {

void incref(PyObject* o) noexcept { Py_INCREF(o); }
void decref(PyObject* o) {
    if (may_release()) Py_DECREF(o);
}

void release_ref(PyObject* o) {
    if (holds_gil()) {
        decref(o);
        return;
    }
    // Once shutdown has begun the reference is leaked: the process is ending anyway, and touching the
    // interpreter from this thread now would end the thread.
    with_gil([o] { Py_DECREF(o); });
}

}  // namespace py::detail
