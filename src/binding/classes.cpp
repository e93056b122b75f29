// The class table and the once-per-process building of each class's type object.
#include "classes.hpp"

#include "bind.hpp"
#include "call.hpp"
#include "convert.hpp"
#include "error.hpp"
#include "instance.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::py {

namespace detail {
std::array<PyTypeObject*, kClassCount> type_cells{};
}

namespace {

// Every class's record, at the place of its id.
#define ZELVO_RECORD_ADDRESS(id, record) &record,
constexpr std::array<const ClassRecord*, kClassCount> class_table = {ZELVO_ALL_CLASSES(ZELVO_RECORD_ADDRESS)};
#undef ZELVO_RECORD_ADDRESS

// Texts the interpreter keeps pointers to (type names, docstrings): made once per class and never
// destroyed, since types may outlive the static destructors at exit.
struct ClassTexts {
    std::array<std::string, kClassCount> full_names;
    std::array<std::optional<std::string>, kClassCount> docs;
};
ClassTexts& class_texts() {
    static ClassTexts* texts = new ClassTexts();
    return *texts;
}

std::string type_name_of(PyTypeObject* type) { return type_text(type, TypeText::name).value_or("<unknown>"); }

PyObject* no_constructor_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    try {
        raise(exc::TypeError, "No constructor defined for " + type_name_of(type));
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// Sequence forwarding: a class with __getitem__ but no sequence slots gets forwarders that turn
// the index into an int and go through item access, so the interpreter can iterate by index.
PyObject* sequence_item_forwarder(PyObject* self, Py_ssize_t index) noexcept {
    PyObject* key = PyLong_FromSsize_t(index);
    if (!key) return nullptr;
    PyObject* result = into_python<PyObject_GetItem>(self, key);
    Py_DECREF(key);
    return result;
}

int sequence_assign_forwarder(PyObject* self, Py_ssize_t index, PyObject* value) noexcept {
    PyObject* key = PyLong_FromSsize_t(index);
    if (!key) return -1;
    int status = value ? into_python<PyObject_SetItem>(self, key, value) : into_python<PyObject_DelItem>(self, key);
    Py_DECREF(key);
    return status;
}

// A class whose instances carry a __dict__: the offset the interpreter reads (the class's own
// getters hold the __dict__ attribute).
PyMemberDef dict_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, Py_ssize_t(offsetof(DictInstanceHeader, dict)), Py_READONLY, nullptr}, {}};

std::vector<PyType_Slot> collect_slots(const ClassRecord& info, ClassId id) {
    std::vector<PyType_Slot> slots;
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(info.dealloc)});
    newfunc construct = info.text_signature ? info.constructor : &no_constructor_new;
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(construct)});
    const char* doc = class_doc(id);
    if (*doc) slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
    if (info.methods) slots.push_back({Py_tp_methods, method_defs(info.methods)});
    if (info.getsets) slots.push_back({Py_tp_getset, info.getsets});
    if (info.has_dict) slots.push_back({Py_tp_members, dict_members});
    if (info.traverse) {
        slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(info.traverse)});
        slots.push_back({Py_tp_clear, reinterpret_cast<void*>(info.clear)});
    }
    bool has_subscript = false, has_assign = false, has_sequence_item = false;
    for (const PyType_Slot* slot = info.slots ? type_slots(info.slots) : nullptr; slot && slot->slot; ++slot) {
        has_subscript |= slot->slot == Py_mp_subscript;
        has_assign |= slot->slot == Py_mp_ass_subscript;
        has_sequence_item |= slot->slot == Py_sq_item;
        slots.push_back(*slot);
    }
    if (has_subscript && !has_sequence_item) {
        slots.push_back({Py_sq_item, reinterpret_cast<void*>(&sequence_item_forwarder)});
        if (has_assign) slots.push_back({Py_sq_ass_item, reinterpret_cast<void*>(&sequence_assign_forwarder)});
    }
    slots.push_back({0, nullptr});
    return slots;
}

// What went wrong in a build: the Python error, and the class attribute being filled if any.
struct BuildFailure {
    Error cause;
    const char* attribute = nullptr;
};

PyTypeObject* build_type(ClassId id) {
    const ClassRecord& info = class_info(id);
    std::vector<PyType_Slot> slots = collect_slots(info, id);
    std::string& full_name = class_texts().full_names[std::size_t(id)];
    if (full_name.empty()) full_name = std::string(info.module) + "." + info.name;
    // Only a class whose record is collectable is a GC type (see free_object).
    unsigned int flags =
        Py_TPFLAGS_DEFAULT | (info.subclassable ? Py_TPFLAGS_BASETYPE : 0) | (info.traverse ? Py_TPFLAGS_HAVE_GC : 0);
    PyType_Spec spec{full_name.c_str(), int(info.basic_size), 0, flags, slots.data()};
    PyObject* made = PyType_FromSpec(&spec);
    if (!made) throw BuildFailure{Error::fetch()};
    Ref type = Ref::steal(made);
    for (const ClassAttribute* attribute = info.class_attributes; attribute && attribute->name; ++attribute) {
        try {
            Ref value = attribute->make(reinterpret_cast<PyTypeObject*>(type.get()));
            if (PyObject_SetAttrString(type.get(), attribute->name, value.get()) < 0) throw_fetched();
        } catch (Error& error) {
            throw BuildFailure{std::move(error), attribute->name};
        }
    }
    return reinterpret_cast<PyTypeObject*>(type.release());
}

// Check, build, re-check: building runs Python code, so another thread may fill the cell meanwhile;
// the first stored type wins.
PyTypeObject* type_cell(ClassId id) {
    PyTypeObject*& cell = detail::type_cells[std::size_t(id)];
    if (cell) return cell;
    PyTypeObject* built = build_type(id);
    if (cell) {
        Py_DECREF(built);
        return cell;
    }
    cell = built;
    return cell;
}

Error chained_runtime_error(std::string text, Error cause) {
    Ref cause_object = std::move(cause).exception();
    Ref wrapper = Error::deferred(exc::RuntimeError, std::move(text)).exception();
    if (cause_object) PyException_SetCause(wrapper.get(), cause_object.release());
    return Error::captured(std::move(wrapper));
}

}  // namespace

const ClassRecord& class_info(ClassId id) { return *class_table[std::size_t(id)]; }

const char* class_doc(ClassId id) {
    const ClassRecord& info = class_info(id);
    if (!info.text_signature) return info.doc;
    std::optional<std::string>& cell = class_texts().docs[std::size_t(id)];
    if (!cell) cell = std::string(info.name) + info.text_signature + "\n--\n\n" + info.doc;
    return cell->c_str();
}

PyTypeObject* type_object_for_binding(ClassId id) {
    try {
        return type_cell(id);
    } catch (BuildFailure& failure) {
        const char* name = class_info(id).name;
        if (failure.attribute)
            throw chained_runtime_error(
                std::string("An error occurred while initializing `") + name + "." + failure.attribute + "`",
                std::move(failure.cause));
        throw chained_runtime_error(std::string("An error occurred while initializing class ") + name, std::move(failure.cause));
    }
}

PyTypeObject* type_object(ClassId id) {
    try {
        return type_cell(id);
    } catch (BuildFailure& failure) {
        Ref exception = std::move(failure.cause).exception();
        if (exception) into_python<PyErr_DisplayException>(exception.get());
        throw Fault(std::string("failed to create type object for ") + class_info(id).name);
    }
}

}  // namespace zelvo::py
