// The calls through which Python code runs, and what becomes of a thread that the interpreter
// ends inside one.
//
// Once finalisation has begun, CPython 3.13 ends a daemon thread that asks for the interpreter
// lock with pthread_exit, from inside the lock's acquisition: in a wait with the lock released,
// or in the evaluation loop's hand-over of the lock while the thread runs Python code that we
// called. glibc implements pthread_exit as a forced unwind (abi::__forced_unwind) through every
// frame up to the thread's start. Through our frames it must not go: a noexcept frame turns it
// into std::terminate, a catch (...) that ends without rethrowing it aborts the process, and every
// destructor on the way would release Python references without the interpreter lock while the
// finalising thread holds it. Later interpreters hang such a thread instead of unwinding it.
//
// So each C-API call that can run Python code (a call, an attribute or item access that may
// reach a Python subclass, a comparison, str(), iteration, an eval, a warning, the release of a
// last reference) is made through into_python(), which catches the forced unwind right there,
// above the interpreter's frames and below all of ours, and hangs the thread as later interpreters
// do: no frame of ours unwinds, no reference is released, and the process exits without the
// thread. The try costs nothing on the ordinary path. Calls that cannot run Python code (building
// an int, a lookup in a dict by a str key) need no such wrapping.
#pragma once

#include "python.hpp"

#include <utility>

namespace zelvo::py {

// Sleeps until the process ends, never returning: the fate of a thread that the interpreter has
// ended. The thread holds no interpreter lock, and every reference its frames hold stays held.
[[noreturn]] void hang_ended_thread() noexcept;

// Function(args...) for a C-API function that can run Python code; a thread that the interpreter
// ends inside it hangs there. Takes C-API arguments (PyObject* and plain values), not Refs.
//
// Nothing but that unwind can leave a C-API call: the interpreter is C, and each of our functions
// that it calls ends every C++ exception at its noexcept boundary. So catch (...) catches the
// unwind; naming its type, abi::__forced_unwind, would bind a reference to an object that glibc's
// unwind does not carry.
template <auto Function, class... A>
decltype(auto) into_python(A&&... args) noexcept {
    try {
        return Function(std::forward<A>(args)...);
    } catch (...) {
        hang_ended_thread();
    }
}

}  // namespace zelvo::py
