// The error value of the binding layer: a captured Python exception or a deferred one.
#pragma once

#include "base/fault.hpp"
#include "ref.hpp"

#include <optional>
#include <string>

namespace zelvo::py {

// Yields a borrowed exception type. The module's own types are created on first use; a failure
// to create one throws Fault.
using ExceptionType = PyObject* (*)();

namespace exc {
inline PyObject* SystemError() { return PyExc_SystemError; }
inline PyObject* TypeError() { return PyExc_TypeError; }
inline PyObject* KeyError() { return PyExc_KeyError; }
inline PyObject* IndexError() { return PyExc_IndexError; }
inline PyObject* AttributeError() { return PyExc_AttributeError; }
inline PyObject* RuntimeError() { return PyExc_RuntimeError; }
inline PyObject* PermissionError() { return PyExc_PermissionError; }
inline PyObject* NotImplementedError() { return PyExc_NotImplementedError; }
inline PyObject* OverflowError() { return PyExc_OverflowError; }
inline PyObject* RecursionError() { return PyExc_RecursionError; }

}  // namespace exc

// The module's own exception types, each created once per process on first need (a failure to
// create one throws Fault).
enum class OwnException {
    WriteTimeoutError,
    ContextError,
    SchemaViolationError,
    AuditBlockError,
    AuditAbortError,
    AuditStopError,
    AuditWarning,
    InternalFault,
    count
};
PyObject* own_exception_type(OwnException id);

template <OwnException Id>
PyObject* own_exception() {
    return own_exception_type(Id);
}

namespace exc {
inline constexpr ExceptionType WriteTimeoutError = &own_exception<OwnException::WriteTimeoutError>;
inline constexpr ExceptionType ContextError = &own_exception<OwnException::ContextError>;
inline constexpr ExceptionType SchemaViolationError = &own_exception<OwnException::SchemaViolationError>;
inline constexpr ExceptionType AuditBlockError = &own_exception<OwnException::AuditBlockError>;
inline constexpr ExceptionType AuditAbortError = &own_exception<OwnException::AuditAbortError>;
inline constexpr ExceptionType AuditStopError = &own_exception<OwnException::AuditStopError>;
inline constexpr ExceptionType AuditWarning = &own_exception<OwnException::AuditWarning>;
// The type an internal fault becomes at the boundary (not bound in any module).
inline constexpr ExceptionType InternalFault = &own_exception<OwnException::InternalFault>;
}  // namespace exc

// Thrown by bodies and converters; turned into the Python error indicator at the boundary.
// A captured error holds the interpreter's exception object unchanged; a deferred one holds only
// a type and an owned text, so nothing is created in the interpreter until it is raised.
class Error {
public:
    // Take the exception the interpreter has set. Done before any unwinding starts, because
    // destructors on the way out may run Python code that would clobber the indicator.
    static Error fetch() noexcept;
    static Error deferred(ExceptionType type, std::string text) { return Error(type, std::move(text)); }
    static Error deferred_no_argument(ExceptionType type) { return Error(type, std::nullopt); }
    static Error captured(Ref exception) noexcept { return Error(std::move(exception)); }

    // Set the interpreter's error indicator to this error.
    void restore() &&;
    // The exception object (made now for a deferred error).
    Ref exception() &&;
    // Whether the exception is an instance of `type` (or a subclass).
    bool matches(PyObject* type) const;
    // Whether this is an ordinary error, one that a caller may discard or convert: an Exception
    // subclass other than RecursionError and MemoryError (see call.hpp).
    bool is_ordinary() const;
    bool is_captured() const noexcept { return bool(captured_); }

private:
    explicit Error(Ref exception) noexcept : captured_(std::move(exception)) {}
    Error(ExceptionType type, std::optional<std::string> text) : type_(type), text_(std::move(text)) {}

    Ref captured_;
    ExceptionType type_ = nullptr;
    std::optional<std::string> text_;
};

// Convenience throwers for bodies.
[[noreturn]] void raise(ExceptionType type, std::string text);
[[noreturn]] void raise_no_argument(ExceptionType type);
// The interpreter reported a failure: capture its exception and throw it.
[[noreturn]] void throw_fetched();

// Checks the result of a C-API call that returns a new reference or null on error.
inline Ref check(PyObject* result) {
    if (!result) throw_fetched();
    return Ref::steal(result);
}
// Checks a C-API status code (negative on error).
inline int check_status(int status) {
    if (status < 0) throw_fetched();
    return status;
}

// "QualName: text" of an exception object, or "QualName: <exception str() failed>" when its
// __str__ fails with an ordinary error (see call.hpp). Any other failure (an interrupt raised
// inside __str__) is thrown as Error. The error pending on entry is left as it was.
std::string describe_exception(PyObject* exception);

// Turns the exception being handled (inside a catch block) into the Python error indicator.
// Every entry point that CPython calls ends in this on its error path.
void set_error_from_current_exception() noexcept;

// Raise an internal fault with `text` directly into the interpreter.
void set_fault(const char* text) noexcept;

}  // namespace zelvo::py
