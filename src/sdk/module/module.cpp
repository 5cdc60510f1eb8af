// The extension's only exported symbol: the interpreter's entry into the module.
#include "py/module.hpp"
#include "sdk/module/registration.hpp"

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_velotra_sdk",
    "The native extension module, importable as `velotra_sdk._velotra_sdk`.",
    // No per-module state. Not -1: with -1 the interpreter serves a repeated import (and an import
    // from another interpreter) from a copy of the first module's dict without calling the entry
    // point; with 0 it calls the entry point, which hands out the one module or refuses.
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__velotra_sdk() { return py::create_module(&module_def, &sdk::init_module); }
