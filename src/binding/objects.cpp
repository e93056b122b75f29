// Shared helpers over Python objects.
#include "objects.hpp"

#include "call.hpp"

namespace zelvo::py {

Ref unwrap_supervisor_target(PyObject* value) {
    if (is_plain_scalar(value)) return Ref::borrow(value);
    if (Ref target = optional_attribute_or_null(value, interned<"supervisor_target">())) return target;
    return Ref::borrow(value);
}

namespace {

// "<unprintable {type name} object>"; the type's name is read without running Python code.
std::string unprintable_text(PyObject* value) {
    std::optional<std::string> name = type_text(Py_TYPE(value), TypeText::name);
    return name ? "<unprintable " + *name + " object>" : "<unprintable object>";
}

}  // namespace

std::string str_or_unprintable(PyObject* value) {
    Ref text = Ref::steal(into_python<PyObject_Str>(value));
    if (text) {
        Py_ssize_t size = 0;
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size)) return std::string(utf8, std::size_t(size));
    }
    // Only an ordinary failure earns the placeholder; an interrupt stops the caller instead.
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    if (!is_ordinary(raised.get())) throw Error::captured(std::move(raised));
    PyErr_SetRaisedException(raised.release());
    into_python<PyErr_WriteUnraisable>(value);
    return unprintable_text(value);
}

bool comparison_truth(PyObject* result, AllTruthError all_truth) {
    const int truth = into_python<PyObject_IsTrue>(result);
    if (status_unless_ordinary_error(truth)) return truth == 1;
    Ref all = unless_ordinary_error(call_method_raw<"all">(result));
    if (!all) return false;
    const int all_true = into_python<PyObject_IsTrue>(all.get());
    if (all_truth == AllTruthError::propagates) return check_status(all_true) == 1;
    return status_unless_ordinary_error(all_true) && all_true == 1;
}

Ref generic_attribute_of_dictless(PyObject* self, PyObject* name) {
    PyObject* on_type = nullptr;
    const int found =
        check_status(into_python<PyObject_GetOptionalAttr>(reinterpret_cast<PyObject*>(Py_TYPE(self)), name, &on_type));
    Ref::steal(on_type);  // released at once: only its presence counts
    if (found == 0) return {};
    return generic_attribute(self, name);
}

Ref generic_attribute(PyObject* self, PyObject* name) {
    if (PyObject* found = into_python<PyObject_GenericGetAttr>(self, name)) return Ref::steal(found);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_fetched();
    // Just matched as AttributeError: the caller's fallback answers instead. Releasing the error
    // can release its traceback's frames, and with them values whose __del__ runs.
    into_python<PyErr_Clear>();
    return {};
}

Ref dict_get(PyObject* dict, PyObject* key) {
    PyObject* found = nullptr;
    if (into_python<PyDict_GetItemRef>(dict, key, &found) < 0) throw_fetched();
    return Ref::steal(found);
}

Ref import_attribute(const char* module, const char* name) {
    Ref imported = check(into_python<PyImport_ImportModule>(module));
    return check(into_python<PyObject_GetAttrString>(imported.get(), name));
}

}  // namespace zelvo::py
