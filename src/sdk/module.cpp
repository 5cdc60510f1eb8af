#include <Python.h>

static PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_velotra_sdk", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit__velotra_sdk() {
    PyObject* m = PyModule_Create(&module_def);
    if (m && PyModule_AddStringConstant(m, "__version__", "0.1.0") < 0) { Py_DECREF(m); return nullptr; }
    return m;
}
