// Path writers: each step of a parsed path applied to the dicts, lists and objects met on the way.
#include "structures_helper/path_writes.hpp"

#include "module/convert.hpp"
#include "module/objects.hpp"
#include "structures_helper/path.hpp"

#include <string>
#include <vector>

namespace zelvo::py {

namespace {

// Appending None to reach an index far past the end would let one bad path exhaust memory.
constexpr std::uint64_t max_index_gap = 1'000'000;

[[noreturn]] void throw_type_error(std::string text) { raise(exc::TypeError, std::move(text)); }

[[noreturn]] void throw_index_out_of_range(std::uint64_t index) {
    // The text names the index as given, so writing index 5 into a list of length 3 reports "Index
    // [5] out of range".
    raise(exc::IndexError, "Index [" + std::to_string(index) + "] out of range");
}

[[noreturn]] void throw_cannot_navigate_key(const std::string& key, PyObject* current) {
    throw_type_error("Cannot navigate key '" + key + "' in non-dict type '" + type_name(current) + "'");
}

Ref key_object(const std::string& key) { return to_ref(key); }

// The child of a dict under `key`, made as an empty dict when absent.
Ref dict_child_or_new(PyObject* dict, const std::string& key) {
    Ref name = key_object(key);
    // An existing child is returned whatever its type, and the next step decides whether it can be
    // walked; only an absent key creates a dict.
    if (Ref found = dict_get(dict, name.get())) return found;
    Ref created = check(PyDict_New());
    // The new dict is stored in the parent before it is returned, so what later steps write into
    // it lands inside the tree.
    check_status(PyDict_SetItem(dict, name.get(), created.get()));
    return created;
}

Ref optional_attribute(PyObject* object, PyObject* name) {
    PyObject* found = nullptr;
    // A failing lookup counts as absence: the error is cleared and the result is a null Ref, which
    // callers test as false.
    if (PyObject_GetOptionalAttr(object, name, &found) < 0) PyErr_Clear();
    return Ref::steal(found);
}

Ref optional_attribute(PyObject* object, const std::string& name) {
    Ref text = key_object(name);
    return optional_attribute(object, text.get());
}

Ref list_item(PyObject* list, std::uint64_t index) {
    // Valid indexes are below the length: index 3 on a list of three items raises instead of
    // reading.
    if (index >= std::uint64_t(PyList_Size(list))) throw_index_out_of_range(index);
    return Ref::borrow(PyList_GetItem(list, Py_ssize_t(index)));
}

// list[index] = value, appending None until the list is long enough.
void set_list_item(PyObject* list, std::uint64_t index, PyObject* value) {
    std::uint64_t length = std::uint64_t(PyList_Size(list));
    // The length test comes first so the subtraction never wraps; with length 2, index 1'000'002
    // is still allowed (gap 1'000'000), while 1'000'003 is refused.
    if (index >= length && index - length > max_index_gap) throw_index_out_of_range(index);
    while (std::uint64_t(PyList_Size(list)) <= index) check_status(PyList_Append(list, Py_None));
    // PyList_SetItem takes over one reference, hence the new reference made for it.
    check_status(PyList_SetItem(list, Py_ssize_t(index), Py_NewRef(value)));
}

void store_in_dict(PyObject* dict, const std::string& key, PyObject* value) {
    Ref name = key_object(key);
    check_status(PyDict_SetItem(dict, name.get(), value));
}

// The last step of a key on something that is not a dict: into the dict of a proxy, else by
// attribute.
void set_key_on_object(PyObject* current, const std::string& key, PyObject* value) {
    PyObject* target = nullptr;
    // An object with a "supervisor_target" attribute is treated as a proxy over that target.
    int found = PyObject_GetOptionalAttr(current, interned<"supervisor_target">(), &target);
    if (found < 0) PyErr_Clear();
    Ref held_target = Ref::steal(target);
    Ref name = key_object(key);
    // A dict target receives the key directly, with the value unwrapped as a dict store would do.
    if (found > 0 && PyDict_Check(held_target.get())) {
        Ref unwrapped = unwrap_supervisor_target(value);
        check_status(PyDict_SetItem(held_target.get(), name.get(), unwrapped.get()));
    } else if (found > 0) {
        check_status(PyObject_SetAttr(current, name.get(), value));
    } else if (PyObject_SetAttr(current, name.get(), value) < 0) {
        PyErr_Clear();
        throw_type_error("Cannot set key '" + key + "' on non-dict type '" + type_name(current) + "'");
    }
}

std::string index_text(std::uint64_t index) { return std::to_string(index); }

// Applies `step` to each segment of `path` in turn; a step that is not the last returns the
// container the walk moves on to.
template <class Step>
void walk_path(PyObject* root, std::string_view path, Step&& step) {
    // A path with no steps, such as "" or "..", never calls `step`, so nothing is written.
    std::vector<PathSegment> steps = parse_path(path);
    Ref current = Ref::borrow(root);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        bool last = i + 1 == steps.size();
        // `current` holds its own reference to each container, so a child reached through a
        // borrowed item stays alive for the next step; the last step's result is discarded.
        Ref next = step(current.get(), steps[i], last);
        if (!last) current = std::move(next);
    }
}

}  // namespace

void set_value_at_path(PyObject* root, std::string_view path, PyObject* value) {
    walk_path(root, path, [value](PyObject* here, const PathSegment& step, bool last) -> Ref {
        if (step.is_key() && !last) {
            if (PyDict_Check(here)) return dict_child_or_new(here, step.key());
            if (Ref child = optional_attribute(here, step.key())) return child;
            throw_cannot_navigate_key(step.key(), here);
        }
        // Only lists are walked by index, and no list is ever created on the way.
        if (!last) {
            if (!PyList_Check(here)) throw_type_error("Cannot navigate index [" + index_text(step.index()) + "] in non-list");
            return list_item(here, step.index());
        }
        if (step.is_key()) {
            if (PyDict_Check(here)) {
                Ref unwrapped = unwrap_supervisor_target(value);
                store_in_dict(here, step.key(), unwrapped.get());
            } else {
                set_key_on_object(here, step.key(), value);
            }
        } else if (PyList_Check(here)) {
            set_list_item(here, step.index(), value);
        } else if (PyDict_Check(here)) {
            // An index ending on a dict is stored under its decimal text, so [3] writes key "3".
            store_in_dict(here, index_text(step.index()), value);
        } else {
            throw_type_error("Cannot set index [" + index_text(step.index()) + "] on non-list/dict");
        }
        return {};
    });
}

void merge_value_at_path(PyObject* root, std::string_view path, PyObject* value) {
    walk_path(root, path, [value](PyObject* here, const PathSegment& step, bool last) -> Ref {
        if (step.is_index()) {
            // Unlike set_value_at_path, every index step here needs a list, the last one included.
            if (!PyList_Check(here)) throw_type_error("Index [" + index_text(step.index()) + "] on non-list");
            if (!last) return list_item(here, step.index());
            set_list_item(here, step.index(), value);
            return {};
        }
        if (!PyDict_Check(here)) {
            // A last key on an object is written as set_value_at_path writes it, so the value is
            // never dropped while the merge reports success.
            if (last) {
                set_key_on_object(here, step.key(), value);
                return {};
            }
            if (Ref child = optional_attribute(here, step.key())) return child;
            // Failing a direct attribute, the walk tries the same attribute on the proxy's target.
            if (Ref target = optional_attribute(here, interned<"supervisor_target">()))
                if (Ref through = optional_attribute(target.get(), step.key())) return through;
            throw_cannot_navigate_key(step.key(), here);
        }
        if (!last) return dict_child_or_new(here, step.key());
        Ref name = key_object(step.key());
        // The existing value is looked up only for a dict value; anything else simply replaces
        // what was there.
        Ref existing = PyDict_Check(value) ? dict_get(here, name.get()) : Ref();
        if (existing && PyDict_Check(existing.get())) deep_merge_dict(existing.get(), value);
        else check_status(PyDict_SetItem(here, name.get(), value));
        return {};
    });
}

void deep_merge_dict(PyObject* target, PyObject* source) {
    // Bounds the recursion through nested dicts.
    RecursionGuard guard(" while merging dicts");
    Py_ssize_t size = PyDict_Size(source);
    Py_ssize_t position = 0;
    PyObject* borrowed_key = nullptr;
    PyObject* borrowed_value = nullptr;
    while (PyDict_Next(source, &position, &borrowed_key, &borrowed_value)) {
        Ref key = Ref::borrow(borrowed_key);
        Ref unwrapped = unwrap_supervisor_target(borrowed_value);
        // Text keys holding a dot are paths: {"a.b": 1} merges 1 at target["a"]["b"], making "a" a
        // dict if absent; a key without a dot is stored as it is.
        if (PyUnicode_Check(key.get()) && utf8_view(key.get()).find('.') != std::string_view::npos) {
            merge_value_at_path(target, utf8_view(key.get()), unwrapped.get());
        } else if (PyDict_Check(unwrapped.get())) {
            Ref existing = dict_get(target, key.get());
            // Two dicts merge key by key in place; otherwise the source's dict replaces the
            // target's value.
            if (existing && PyDict_Check(existing.get())) deep_merge_dict(existing.get(), unwrapped.get());
            else check_status(PyDict_SetItem(target, key.get(), unwrapped.get()));
        } else {
            Ref again = unwrap_supervisor_target(unwrapped.get());
            check_status(PyDict_SetItem(target, key.get(), again.get()));
        }
        // Merging can run code that changes `source`; a size change stops the walk, since
        // PyDict_Next cannot continue reliably over a resized dict.
        if (PyDict_Size(source) != size) throw Fault("dictionary changed size during iteration");
    }
}

}  // namespace zelvo::py
