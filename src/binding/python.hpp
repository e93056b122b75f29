// The one place that includes the interpreter's header, so every file sees the same limited-API setting.
#pragma once

// The pure cores and their headers are built with ZELVO_PURE_CORE (cmake/sources.cmake states the rule).
#ifdef ZELVO_PURE_CORE
#error "a pure C++ file reaches the interpreter: only binding/, module/ and files named *_py.cpp or *_py.hpp may"
#endif

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030D0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
