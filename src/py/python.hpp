#pragma once
// The one place that includes Python.h: every translation unit of the binding layer sees the same
// stable-ABI subset (3.12), so nothing outside that subset can slip in.
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030C0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
