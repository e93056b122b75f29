// Converters: argument checks with the binding's messages, and integer range rules.
#include "convert.hpp"

#include "call.hpp"

namespace zelvo::py {

// Gets the type's qualified name as UTF-8. If either call fails, the pending error is cleared and
// a placeholder is returned, so building an error message never raises a second error.
std::string type_qualname(PyObject* object) {
    Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(object)));
    const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
    if (!utf8) {
        discard_ordinary_error();
        return "<unknown>";
    }
    return utf8;
}

// Works the same way as type_qualname, but uses the short type name and a different placeholder.
std::string type_name(PyObject* object) {
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(object)));
    const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
    if (!utf8) {
        discard_ordinary_error();
        return "unknown";
    }
    return utf8;
}

// For a float given where a "PyString" is wanted, this reads: 'float' object cannot be converted
// to 'PyString'.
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
    // Any other type name returns false without setting an error, so ordinary objects fall through
    // to the caller's TypeError.
    if (!PyUnicode_EqualToUTF8(name.get(), "bool_") && !PyUnicode_EqualToUTF8(name.get(), "bool")) return false;
    Ref module = Ref::steal(PyType_GetModuleName(type));
    if (!module) {
        discard_ordinary_error();
        return false;
    }
    return PyUnicode_EqualToUTF8(module.get(), "numpy");
}

}  // namespace

// Only the True and False singletons and NumPy boolean scalars are accepted. An int such as 1 is
// refused with the cannot-convert TypeError.
bool bool_from_python(PyObject* object) {
    if (object == Py_True) return true;
    if (object == Py_False) return false;
    if (is_numpy_bool(object)) return check_status(PyObject_IsTrue(object)) != 0;
    throw_cannot_convert(object, "PyBool");
}

long long signed_from_python(PyObject* object, long long min, long long max) {
    // The machine long (64 bits here) is the intermediate, so an int beyond it gets the
    // interpreter's own OverflowError text and one within it but beyond T gets ours.
    long long value = PyLong_AsLong(object);
    // -1 is also a valid result, so only a pending error marks a failure.
    if (value == -1 && PyErr_Occurred()) throw_fetched();
    // For a 32-bit T, 3000000000 fits in the long but is above max, so it gets the "out of range"
    // OverflowError.
    if (value < min || value > max) throw_out_of_range();
    return value;
}

unsigned long long unsigned_from_python(PyObject* object, unsigned long long max) {
    // For an 8-bit type with max 255, both -1 and 256 pass PyLong_AsLong and then fail the range
    // test below.
    if (max <= 0xFFFFFFFFull) {
        // Narrow types go through the machine long first, as the interpreter's own conversion
        // does, so a negative value is "out of range" rather than a sign error.
        long long value = PyLong_AsLong(object);
        if (value == -1 && PyErr_Occurred()) throw_fetched();
        if (value < 0 || static_cast<unsigned long long>(value) > max) throw_out_of_range();
        return static_cast<unsigned long long>(value);
    }
    // Wider types take the object's __index__ value. PyLong_AsUnsignedLongLong then raises the
    // interpreter's own OverflowError for negative values and for values of 2**64 or more.
    Ref index = check(PyNumber_Index(object));
    unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    // An all-ones result is also the valid value 2**64 - 1, so the pending error decides.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_fetched();
    return value;
}

double Converter<double>::from(PyObject* object) {
    double value = PyFloat_AsDouble(object);
    // -1.0 is a valid float, so only a pending error marks a failure.
    if (value == -1.0 && PyErr_Occurred()) throw_fetched();
    return value;
}

// The view points into the str's own UTF-8 buffer, so it stays valid only while the str is alive.
// Passing the size keeps any embedded NUL bytes.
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

std::vector<std::string> Converter<std::vector<std::string>>::from(PyObject* object) {
    // A str is itself a sequence of one-character strs, so without this check "ab" would become
    // {"a", "b"}.
    if (PyUnicode_Check(object)) raise(exc::TypeError, "a str cannot be taken as a list of texts");
    if (!PySequence_Check(object)) throw_cannot_convert(object, "Sequence");
    // Copying into a list fixes the length and holds the items. PyList_GetItem below returns
    // borrowed references that this list keeps alive. If one item is not a str, the throw discards
    // the partly filled vector.
    Ref items = check(PySequence_List(object));
    std::vector<std::string> out;
    Py_ssize_t count = PyList_Size(items.get());
    out.reserve(std::size_t(count));
    for (Py_ssize_t i = 0; i < count; ++i) out.push_back(Converter<std::string>::from(PyList_GetItem(items.get(), i)));
    return out;
}

bool is_dict(PyObject* object) { return PyDict_Check(object); }
bool is_list(PyObject* object) { return PyList_Check(object); }
bool is_tuple(PyObject* object) { return PyTuple_Check(object); }
bool is_sequence(PyObject* object) { return !PyUnicode_Check(object) && PySequence_Check(object); }

// Only a TypeError is reworded, for example to: argument 'x': 'float' object cannot be converted
// to 'PyString'. Other errors pass through unchanged.
Error name_argument(Error error, const std::string& name) {
    if (!error.matches(PyExc_TypeError)) return error;
    Ref original = std::move(error).exception();
    Ref text = Ref::steal(PyObject_Str(original.get()));
    // If building the new message fails, that newer error replaces the original.
    if (!text) return Error::fetch();
    Ref message = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", name.c_str(), text.get()));
    if (!message) return Error::fetch();
    Ref named = Ref::steal(call_raw(PyExc_TypeError, message));
    if (!named) return Error::fetch();
    // PyException_SetCause steals a reference, so it is released from the Ref. The original error
    // becomes the __cause__.
    PyException_SetCause(named.get(), original.release());
    return Error::captured(std::move(named));
}

}  // namespace zelvo::py
