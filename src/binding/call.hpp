// Calls into Python with an explicit argument vector, and the one rule for discarded errors.
//
// Every call from C++ into Python goes through call() or call_method(): the arguments are passed
// as given, one slot each, so a tuple argument is one argument (format-string calls would spread
// it). Method names are interned once per process. Both go through into_python(), so a thread that
// the interpreter ends at exit inside the call hangs there (thread_exit.hpp).
//
// Where a caller discards or converts the failure of such a call ("any failure means ..."), only
// ordinary errors, Exception subclasses, are discarded or converted. KeyboardInterrupt,
// SystemExit, GeneratorExit and internal faults always propagate: they are never the answer to
// the question the caller asked.
#pragma once

#include "error.hpp"
#include "text.hpp"
#include "thread_exit.hpp"

#include <array>
#include <optional>
#include <type_traits>
#include <utility>

namespace zelvo::py {

namespace detail {
template <class A>
PyObject* argument_pointer(const A& argument) noexcept {
    if constexpr (std::is_same_v<A, Ref>)
        return argument.get();
    else
        return argument;
}
}  // namespace detail

// callable(args...): each argument a PyObject* or a Ref. Null (with the error set) on failure.
template <class... A>
PyObject* call_raw(PyObject* callable, const A&... args) noexcept {
    // One spare slot in front lets the callee reuse the vector for a bound method's self.
    std::array<PyObject*, 1 + sizeof...(A)> stack{nullptr, detail::argument_pointer(args)...};
    return into_python<PyObject_Vectorcall>(callable, stack.data() + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// self.<Name>(args...), looked up on the object so that subclasses and duck-typed objects are
// honoured. Null (with the error set) on failure.
template <FixedString Name, class... A>
PyObject* call_method_raw(PyObject* self, const A&... args) {
    PyObject* name = interned<Name>();
    std::array<PyObject*, 2 + sizeof...(A)> stack{nullptr, self, detail::argument_pointer(args)...};
    return into_python<PyObject_VectorcallMethod>(name, stack.data() + 1, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                  nullptr);
}

template <class... A>
Ref call(PyObject* callable, const A&... args) {
    return check(call_raw(callable, args...));
}

template <FixedString Name, class... A>
Ref call_method(PyObject* self, const A&... args) {
    return check(call_method_raw<Name>(self, args...));
}

// ---- discarding ordinary errors ------------------------------------------------------------

// Whether an exception object is an ordinary error (an instance of an Exception subclass).
// RecursionError and MemoryError are Exception subclasses, but they say the interpreter cannot go
// on, not that the question has the answer "no": they propagate too.
inline bool is_ordinary(PyObject* exception) noexcept {
    return PyErr_GivenExceptionMatches(exception, PyExc_Exception) &&
           !PyErr_GivenExceptionMatches(exception, PyExc_RecursionError) &&
           !PyErr_GivenExceptionMatches(exception, PyExc_MemoryError);
}

// The interpreter has an error set: discard it when it is ordinary, else throw it on.
// Discarding releases the error, which can release its traceback's frames, and with them values
// whose __del__ runs: the Ref releases it through into_python().
inline void discard_ordinary_error() {
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    if (is_ordinary(raised.get())) return;
    PyErr_SetRaisedException(raised.release());
    throw_fetched();
}

// The result of a C-API call returning a new reference: a null Ref after an ordinary error
// (discarded); any other error is thrown.
inline Ref unless_ordinary_error(PyObject* result) {
    if (!result) discard_ordinary_error();
    return Ref::steal(result);
}

// A C-API status (negative on error): false after an ordinary error (discarded), else true when
// it succeeded; any other error is thrown.
inline bool status_unless_ordinary_error(int status) {
    if (status >= 0) return true;
    discard_ordinary_error();
    return false;
}

// Runs `attempt`, which may throw Error. Its result, or nullopt when it failed with an ordinary
// error; other errors (and internal faults, which are not Error) propagate.
template <class F>
auto try_ordinary(F&& attempt) -> std::optional<std::invoke_result_t<F>> {
    try {
        return std::forward<F>(attempt)();
    } catch (Error& error) {
        if (!error.is_ordinary()) throw;
        return std::nullopt;
    }
}

// The attribute, or a null Ref when it is absent or its lookup fails with an ordinary error.
inline Ref optional_attribute_or_null(PyObject* object, PyObject* name) {
    PyObject* found = nullptr;
    if (into_python<PyObject_GetOptionalAttr>(object, name, &found) < 0) discard_ordinary_error();
    return Ref::steal(found);
}

}  // namespace zelvo::py
