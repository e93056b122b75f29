// Converters: argument checks with the binding's messages, and integer range rules.
#include "convert.hpp"

#include "call.hpp"

namespace zelvo::py {

std::optional<std::string> type_text(PyTypeObject* type, TypeText which) {
    Ref name = Ref::steal(which == TypeText::name ? PyType_GetName(type) : PyType_GetQualName(type));
    Py_ssize_t size = 0;
    const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
    if (!utf8) {
        discard_ordinary_error();
        return std::nullopt;
    }
    return std::string(utf8, std::size_t(size));
}

std::string type_qualname(PyObject* object) { return type_text(Py_TYPE(object), TypeText::qualified_name).value_or("<unknown>"); }
std::string type_name(PyObject* object) { return type_text(Py_TYPE(object), TypeText::name).value_or("unknown"); }

void throw_cannot_convert(PyObject* object, const char* target) {
    raise(exc::TypeError, "'" + type_qualname(object) + "' object cannot be converted to '" + target + "'");
}

void throw_out_of_range() { raise(exc::OverflowError, "out of range integral type conversion attempted"); }

void throw_wrong_type(PyObject* object, const char* class_name) { throw_cannot_convert(object, class_name); }
void throw_already_mutably_borrowed() { raise(exc::RuntimeError, "Already mutably borrowed"); }
void throw_already_borrowed() { raise(exc::RuntimeError, "Already borrowed"); }

namespace {

// NumPy's boolean scalars pass as bools: a type named bool_ or bool whose module is numpy.
bool is_numpy_bool(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    Ref name = Ref::steal(PyType_GetName(type));
    if (!name) {
        discard_ordinary_error();
        return false;
    }
    if (!PyUnicode_EqualToUTF8(name.get(), "bool_") && !PyUnicode_EqualToUTF8(name.get(), "bool")) return false;
    Ref module = Ref::steal(PyType_GetModuleName(type));
    if (!module) {
        discard_ordinary_error();
        return false;
    }
    return PyUnicode_EqualToUTF8(module.get(), "numpy");
}

}  // namespace

bool bool_from_python(PyObject* object) {
    if (object == Py_True) return true;
    if (object == Py_False) return false;
    if (is_numpy_bool(object)) return check_status(into_python<PyObject_IsTrue>(object)) != 0;
    throw_cannot_convert(object, "PyBool");
}

long long signed_from_python(PyObject* object, long long min, long long max) {
    // The machine long (64 bits here) is the intermediate, so an int beyond it gets the
    // interpreter's own OverflowError text and one within it but beyond T gets ours.
    long long value = into_python<PyLong_AsLong>(object);
    if (value == -1 && PyErr_Occurred()) throw_fetched();
    if (value < min || value > max) throw_out_of_range();
    return value;
}

unsigned long long unsigned_from_python(PyObject* object, unsigned long long max) {
    if (max <= 0xFFFFFFFFull) {
        // Narrow types go through the machine long first, as the interpreter's own conversion
        // does, so a negative value is "out of range" rather than a sign error.
        long long value = into_python<PyLong_AsLong>(object);
        if (value == -1 && PyErr_Occurred()) throw_fetched();
        if (value < 0 || static_cast<unsigned long long>(value) > max) throw_out_of_range();
        return static_cast<unsigned long long>(value);
    }
    Ref index = check(into_python<PyNumber_Index>(object));
    unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_fetched();
    return value;
}

std::string_view utf8_view(PyObject* str) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size);
    if (!utf8) throw_fetched();
    return {utf8, std::size_t(size)};
}

std::string Converter<std::string>::from(PyObject* object) {
    if (!PyUnicode_Check(object)) throw_cannot_convert(object, "PyString");
    return std::string(utf8_view(object));
}

bool is_dict(PyObject* object) { return PyDict_Check(object); }
bool is_tuple(PyObject* object) { return PyTuple_Check(object); }

Error name_argument(Error error, const std::string& name) {
    if (!error.matches(PyExc_TypeError)) return error;
    Ref original = std::move(error).exception();
    Ref text = Ref::steal(into_python<PyObject_Str>(original.get()));
    if (!text) return Error::fetch();
    Ref message = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", name.c_str(), text.get()));
    if (!message) return Error::fetch();
    Ref named = Ref::steal(call_raw(PyExc_TypeError, message));
    if (!named) return Error::fetch();
    PyException_SetCause(named.get(), original.release());
    return Error::captured(std::move(named));
}

}  // namespace zelvo::py

namespace zelvo::py {

void throw_bad_default(const Param& param) {
    throw Fault("the default '" + param.default_text.value_or("") + "' of argument '" + param.name + "' cannot be read");
}

}  // namespace zelvo::py
