// The one place that includes the interpreter's header, so every file sees the same limited-API setting.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030D0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
