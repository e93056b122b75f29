// Shared helpers over Python objects.
#include "objects.hpp"

namespace zelvo::py {

// Returns the object's supervisor_target attribute when it has one, and otherwise the value
// itself. A lookup error is cleared rather than thrown.
Ref unwrap_supervisor_target(PyObject* value) {
    PyObject* target = nullptr;
    int found = PyObject_GetOptionalAttr(value, interned<"supervisor_target">(), &target);
    if (found > 0) return Ref::steal(target);
    if (found < 0) PyErr_Clear();
    return Ref::borrow(value);
}

// If str() fails or cannot be encoded, the error is reported with PyErr_WriteUnraisable. The text
// then falls back to "<unprintable float object>", or to a fixed text when even the type name is
// unavailable.
std::string str_or_unprintable(PyObject* value) {
    Ref text = Ref::steal(PyObject_Str(value));
    if (text) {
        Py_ssize_t size = 0;
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size)) return std::string(utf8, std::size_t(size));
    }
    PyErr_WriteUnraisable(value);
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(value)));
    const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
    if (!utf8) {
        PyErr_Clear();
        return "<unprintable object>";
    }
    return std::string("<unprintable ") + utf8 + " object>";
}

// Returns an empty Ref when the attribute does not exist. Any other lookup error is thrown.
Ref generic_attribute(PyObject* self, PyObject* name) {
    if (PyObject* found = PyObject_GenericGetAttr(self, name)) return Ref::steal(found);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_fetched();
    PyErr_Clear();
    return {};
}

Ref dict_get(PyObject* dict, PyObject* key) {
    PyObject* found = nullptr;
    // The returned reference is new, or null when the key is absent, so a missing key gives an
    // empty Ref rather than an error.
    if (PyDict_GetItemRef(dict, key, &found) < 0) throw_fetched();
    return Ref::steal(found);
}

Ref import_attribute(const char* module, const char* name) {
    Ref imported = check(PyImport_ImportModule(module));
    return check(PyObject_GetAttrString(imported.get(), name));
}

}  // namespace zelvo::py
