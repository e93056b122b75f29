// Error values, the module's exception types and the boundary that raises them.
#include "error.hpp"

#include "call.hpp"

#include <array>
#include <iterator>
#include <new>

namespace zelvo::py {

namespace {

// The module's own exception types by qualified name and base, in the order of OwnException.
struct ExceptionRow {
    OwnException id;
    const char* qualified_name;
    PyObject* const* base;
};
const ExceptionRow exception_rows[] = {
    {OwnException::WriteTimeoutError, "zelvo_core.WriteTimeoutError", &PyExc_TimeoutError},
    {OwnException::ContextError, "zelvo.structures.ContextError", &PyExc_Exception},
    {OwnException::SchemaViolationError, "zelvo.config.SchemaViolationError", &PyExc_Exception},
    {OwnException::AuditBlockError, "zelvo_core.AuditBlockError", &PyExc_RuntimeError},
    {OwnException::AuditAbortError, "zelvo_core.AuditAbortError", &PyExc_RuntimeError},
    {OwnException::AuditStopError, "zelvo_core.AuditStopError", &PyExc_RuntimeError},
    {OwnException::AuditWarning, "zelvo_core.AuditWarning", &PyExc_UserWarning},
    {OwnException::InternalFault, "zelvo_core.InternalFault", &PyExc_BaseException},
};
static_assert(std::size(exception_rows) == std::size_t(OwnException::count));

std::array<PyObject*, std::size_t(OwnException::count)> exception_cells{};

Ref exception_text(PyObject* exception) { return Ref::steal(into_python<PyObject_Str>(exception)); }

}  // namespace

// Creates an exception class once per process. The interpreter lock guards the cell; creating
// the class may run Python code, so a second thread can get there first, and then its type is kept.
PyObject* own_exception_type(OwnException id) {
    PyObject*& cell = exception_cells[std::size_t(id)];
    if (cell) return cell;
    const ExceptionRow& row = exception_rows[std::size_t(id)];
    if (row.id != id) throw Fault("the exception table is out of order");
    PyObject* made = PyErr_NewException(row.qualified_name, *row.base, nullptr);
    if (!made) {
        Error error = Error::fetch();
        throw Fault("Failed to initialize new exception type. " + describe_exception(std::move(error).exception().get()));
    }
    if (cell) {
        Py_DECREF(made);
        return cell;
    }
    cell = made;
    return cell;
}

Error Error::fetch() noexcept {
    PyObject* raised = PyErr_GetRaisedException();
    if (raised) return Error(Ref::steal(raised));
    return Error(exc::SystemError, std::string("attempted to fetch exception but none was set"));
}

void Error::restore() && {
    if (captured_) {
        PyErr_SetRaisedException(captured_.release());
        return;
    }
    PyObject* type = type_();
    if (!text_) {
        PyErr_SetNone(type);
        return;
    }
    Ref text = Ref::steal(PyUnicode_FromStringAndSize(text_->data(), Py_ssize_t(text_->size())));
    if (!text) return;  // the interpreter has set the decoding or memory error
    PyErr_SetObject(type, text.get());
}

Ref Error::exception() && {
    std::move(*this).restore();
    return Ref::steal(PyErr_GetRaisedException());
}

bool Error::matches(PyObject* type) const {
    if (captured_) return PyErr_GivenExceptionMatches(captured_.get(), type) != 0;
    return PyErr_GivenExceptionMatches(type_(), type) != 0;
}

bool Error::is_ordinary() const {
    return matches(PyExc_Exception) && !matches(PyExc_RecursionError) && !matches(PyExc_MemoryError);
}

void raise(ExceptionType type, std::string text) { throw Error::deferred(type, std::move(text)); }
void raise_no_argument(ExceptionType type) { throw Error::deferred_no_argument(type); }
void throw_fetched() { throw Error::fetch(); }

namespace {

std::string exception_qualname(PyObject* exception) {
    Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(exception)));
    if (const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr) return utf8;
    discard_ordinary_error();
    return "<unknown>";
}

// str() runs the exception's own __str__, so an interrupt may arrive here: only an ordinary
// failure gets the placeholder.
std::string exception_str(PyObject* exception) {
    Ref str = exception_text(exception);
    Py_ssize_t size = 0;
    if (const char* text = str ? PyUnicode_AsUTF8AndSize(str.get(), &size) : nullptr) return std::string(text, size_t(size));
    discard_ordinary_error();
    return "<exception str() failed>";
}

}  // namespace

std::string describe_exception(PyObject* exception) {
    if (!exception) return "<unknown>";
    // Whatever is pending is set aside so that the lookups cannot clobber it; if they throw,
    // the new error wins and the one set aside is released by its Ref.
    Ref pending = Ref::steal(PyErr_GetRaisedException());
    std::string out = exception_qualname(exception) + ": ";
    out += exception_str(exception);
    PyErr_SetRaisedException(pending.release());
    return out;
}

void set_fault(const char* text) noexcept {
    try {
        PyObject* type = exc::InternalFault();
        PyErr_SetString(type, text);
    } catch (...) {
        // The fault type itself could not be made; the interpreter's own error stays set if any.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, text);
    }
}

void set_error_from_current_exception() noexcept {
    try {
        try {
            throw;
        } catch (Error& error) {
            std::move(error).restore();
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        } catch (const std::exception& fault) {
            set_fault(fault.what());
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& fault) {
        set_fault(fault.what());
    } catch (...) {
        set_fault("unknown internal fault");
    }
}

}  // namespace zelvo::py
