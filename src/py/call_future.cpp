#include "py/call_future.hpp"

#include <vector>

#include "py/async_api.hpp"
#include "py/entry.hpp"
#include "py/loop_queue.hpp"
#include "py/python.hpp"

namespace py::async_detail {
namespace {

// asyncio.Future.cancel, unbound: the cancel that this class extends.
PyObject* future_cancel = nullptr;

// Whether asyncio's cancel(msg=None) takes these arguments: none, or one, positional or named `msg`.
bool cancel_takes(Py_ssize_t nargs, PyObject* kwnames) {
    const Py_ssize_t named = kwnames ? PyTuple_Size(kwnames) : 0;
    if (nargs + named > 1) return false;
    return named == 0 || PyUnicode_CompareWithASCIIString(PyTuple_GetItem(kwnames, 0), "msg") == 0;
}

// cancel(self, msg=None): asyncio's own, handed the arguments as they came, so that a refusal is Python's own and
// changes nothing; the caller gives up only with a cancel that takes effect. Where the future is pending and the
// arguments are ones asyncio's cancel takes, nothing can keep it from cancelling, and the caller gives up first:
// asyncio's cancel schedules the done-callbacks through loop.call_soon, Python code that may let the interpreter lock
// go to a thread that must find the caller gone by then. Otherwise (a refused cancel, a future done already) the
// caller gives up after the cancel, and only when it returned True.
PyObject* cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&]() -> Result<Object> {
        auto api = async_api();
        if (!api) return fail(std::move(api.error()));
        auto loop = call_method(self, (*api)->get_loop, {});
        if (!loop) return loop;
        auto done = predicate(self, (*api)->done);
        if (!done) return fail(std::move(done.error()));
        auto give_up = [&] {
            if (LoopQueue* queue = LoopQueue::find(loop->get())) queue->give_up(self);
        };
        const bool first = !*done && cancel_takes(nargs, kwnames);
        if (first) give_up();
        std::vector<PyObject*> forwarded{self};
        forwarded.insert(forwarded.end(), args, args + nargs + (kwnames ? PyTuple_Size(kwnames) : 0));
        PyObject* r =
            PyObject_Vectorcall(future_cancel, forwarded.data(), static_cast<std::size_t>(nargs) + 1, kwnames);
        if (!r) return fetch_error();
        if (!first && r == Py_True) give_up();
        return Object::steal(r);
    });
}

PyMethodDef methods[] = {
    {"cancel", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&cancel)), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

Result<PyObject*> call_future_class() {  // lock held; made once, never freed
    static PyObject* cls = nullptr;
    if (cls) return cls;
    auto api = async_api();
    if (!api) return fail(std::move(api.error()));
    auto base_cancel = Object::steal(PyObject_GetAttr((*api)->future_class, (*api)->cancel));
    if (!base_cancel) return fetch_error();
    static PyType_Slot slots[] = {
        {Py_tp_methods, methods},
        {0, nullptr},
    };
    // Nothing of its own in an instance: the size is the base's.
    static PyType_Spec spec = {"velotra_sdk._CallFuture", 0, 0, Py_TPFLAGS_DEFAULT, slots};
    auto bases = Object::steal(PyTuple_Pack(1, (*api)->future_class));
    if (!bases) return fetch_error();
    PyObject* made = PyType_FromSpecWithBases(&spec, bases.get());
    if (!made) return fetch_error();
    future_cancel = base_cancel.release();
    cls = made;
    return cls;
}

}  // namespace

Result<Object> new_call_future() {
    auto cls = call_future_class();
    if (!cls) return fail(std::move(cls.error()));
    // No loop argument: the running loop is the one a future made without one takes.
    PyObject* future = PyObject_CallNoArgs(*cls);
    if (!future) return fetch_error();
    return Object::steal(future);
}

}  // namespace py::async_detail
