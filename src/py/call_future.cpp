#include "py/call_future.hpp"

#include <array>

#include "py/async_api.hpp"
#include "py/entry.hpp"
#include "py/loop_queue.hpp"
#include "py/python.hpp"

namespace py::async_detail {
namespace {

// asyncio.Future.cancel, unbound: the cancel that this class extends.
PyObject* future_cancel = nullptr;

// cancel(self, msg=None): the caller gives up, then the future is cancelled as any asyncio future is.
PyObject* cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&]() -> Result<Object> {
        auto api = async_api();
        if (!api) return fail(std::move(api.error()));
        auto loop = call_method(self, (*api)->get_loop, {});
        if (!loop) return loop;
        if (LoopQueue* queue = LoopQueue::find(loop->get())) queue->give_up(self);
        const Py_ssize_t given = nargs + (kwnames ? PyTuple_Size(kwnames) : 0);
        std::array<PyObject*, 3> forwarded{self};
        if (given >= static_cast<Py_ssize_t>(forwarded.size())) return type_error("cancel() takes at most 1 argument");
        for (Py_ssize_t i = 0; i < given; ++i) forwarded[static_cast<std::size_t>(i) + 1] = args[i];
        PyObject* r =
            PyObject_Vectorcall(future_cancel, forwarded.data(), static_cast<std::size_t>(nargs) + 1, kwnames);
        if (!r) return fetch_error();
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
