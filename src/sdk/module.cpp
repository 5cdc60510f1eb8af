// The extension's only exported symbol: the interpreter's entry into the module.
#include "py/module.hpp"
#include "sdk/registration.hpp"

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_velotra_sdk",
    "The native extension module, importable as `velotra_sdk._velotra_sdk`.",
    -1,  // single-phase initialisation, no per-module state
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__velotra_sdk() { return py::create_module(&module_def, &sdk::init_module); }
