// Path writers: each step of a parsed path applied to the dicts, lists and objects met on the way.
#include "paths/path_writes_py.hpp"

#include "binding/call.hpp"
#include "binding/convert.hpp"
#include "binding/objects.hpp"
#include "paths/path.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zelvo::py {

namespace {

// Appending None to reach an index far past the end would let one bad path exhaust memory.
constexpr std::uint64_t kMaxIndexGap = 1'000'000;

[[noreturn]] void throw_type_error(std::string text) { raise(exc::TypeError, std::move(text)); }

[[noreturn]] void throw_index_out_of_range(std::uint64_t index) {
    raise(exc::IndexError, "Index [" + std::to_string(index) + "] out of range");
}

[[noreturn]] void throw_cannot_navigate_key(const std::string& key, PyObject* current) {
    throw_type_error("Cannot navigate key '" + key + "' in non-dict type '" + type_name(current) + "'");
}

Ref key_object(const std::string& key) { return to_ref(key); }

// The child of a dict under `key`, made as an empty dict when absent.
Ref dict_child_or_new(PyObject* dict, const std::string& key) {
    Ref name = key_object(key);
    if (Ref found = dict_get(dict, name.get())) return found;
    Ref created = check(PyDict_New());
    dict_store(dict, name.get(), created.get());
    return created;
}

// The attribute, or null when it is absent or its read fails with an ordinary error.
Ref optional_attribute(PyObject* object, const std::string& name) {
    Ref text = key_object(name);
    return optional_attribute_or_null(object, text.get());
}

Ref list_item(PyObject* list, std::uint64_t index) {
    if (index >= std::uint64_t(PyList_Size(list))) throw_index_out_of_range(index);
    return Ref::borrow(PyList_GetItem(list, Py_ssize_t(index)));
}

// list[index] = value, appending None until the list is long enough.
void set_list_item(PyObject* list, std::uint64_t index, PyObject* value) {
    std::uint64_t length = std::uint64_t(PyList_Size(list));
    if (index >= length && index - length > kMaxIndexGap) throw_index_out_of_range(index);
    while (std::uint64_t(PyList_Size(list)) <= index) check_status(PyList_Append(list, Py_None));
    list_store(list, Py_ssize_t(index), Ref::borrow(value));
}

void store_in_dict(PyObject* dict, const std::string& key, PyObject* value) {
    Ref name = key_object(key);
    dict_store(dict, name.get(), value);
}

// How a merge stores the dicts it takes from its source: shared with the caller, or as copies.
enum class SourceDicts { Shared, Copied };

// What is stored for `value`, taken from the caller's data.
Ref stored_form(PyObject* value, SourceDicts dicts) {
    if (dicts == SourceDicts::Copied && PyDict_Check(value)) return copy_dict_tree(value);
    return Ref::borrow(value);
}

// The last step of a key on something that is not a dict: into the dict of a proxy, else by
// attribute. Only an ordinary failure of the attribute write becomes the TypeError.
void set_key_on_object(PyObject* current, const std::string& key, PyObject* value, SourceDicts dicts) {
    Ref target = optional_attribute_or_null(current, interned<"supervisor_target">());
    Ref name = key_object(key);
    if (target && PyDict_Check(target.get())) {
        Ref unwrapped = unwrap_supervisor_target(value);
        dict_store(target.get(), name.get(), stored_form(unwrapped.get(), dicts).get());
    } else if (target) {
        check_status(into_python<PyObject_SetAttr>(current, name.get(), stored_form(value, dicts).get()));
    } else if (!status_unless_ordinary_error(
                   into_python<PyObject_SetAttr>(current, name.get(), stored_form(value, dicts).get()))) {
        throw_type_error("Cannot set key '" + key + "' on non-dict type '" + type_name(current) + "'");
    }
}

std::string index_text(std::uint64_t index) { return std::to_string(index); }

// Applies `step` to each segment of `path` in turn; a step that is not the last returns the
// container the walk moves on to.
template <class Step>
void walk_path(PyObject* root, std::string_view path, Step&& step) {
    std::vector<PathSegment> steps = parse_path(path);
    Ref current = Ref::borrow(root);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        bool last = i + 1 == steps.size();
        Ref next = step(current.get(), steps[i], last);
        if (!last) current = std::move(next);
    }
}

bool is_path_key(PyObject* key) { return PyUnicode_Check(key) && utf8_view(key).find('.') != std::string_view::npos; }

void merge_dicts(PyObject* target, PyObject* source, SourceDicts dicts);

void merge_at_path(PyObject* root, std::string_view path, PyObject* value, SourceDicts dicts) {
    walk_path(root, path, [value, dicts](PyObject* here, const PathSegment& step, bool last) -> Ref {
        if (step.is_index()) {
            if (!PyList_Check(here)) throw_type_error("Index [" + index_text(step.index()) + "] on non-list");
            if (!last) return list_item(here, step.index());
            set_list_item(here, step.index(), stored_form(value, dicts).get());
            return {};
        }
        if (!PyDict_Check(here)) {
            // A last key on an object is written as set_value_at_path writes it, so the value is
            // never dropped while the merge reports success.
            if (last) {
                set_key_on_object(here, step.key(), value, dicts);
                return {};
            }
            if (Ref child = optional_attribute(here, step.key())) return child;
            if (Ref target = optional_attribute_or_null(here, interned<"supervisor_target">()))
                if (Ref through = optional_attribute(target.get(), step.key())) return through;
            throw_cannot_navigate_key(step.key(), here);
        }
        if (!last) return dict_child_or_new(here, step.key());
        Ref name = key_object(step.key());
        Ref existing = PyDict_Check(value) ? dict_get(here, name.get()) : Ref();
        if (existing && PyDict_Check(existing.get()))
            merge_dicts(existing.get(), value, dicts);
        else
            dict_store(here, name.get(), stored_form(value, dicts).get());
        return {};
    });
}

// A plain scalar under a text key that is no path is stored with no Python code run (the key's
// hash is its own); an old value it replaces is released only after the store.
bool merges_quietly(PyObject* key, PyObject* value) {
    return PyUnicode_CheckExact(key) && is_plain_scalar(value) && !is_path_key(key);
}

void merge_dicts(PyObject* target, PyObject* source, SourceDicts dicts) {
    // Taken at the first item that may recurse or run Python code.
    std::optional<RecursionGuard> guard;
    for_each_item_checked(source, merges_quietly, [&](PyObject* key, PyObject* value) {
        if (!guard && !merges_quietly(key, value)) guard.emplace(" while merging dicts");
        Ref unwrapped = unwrap_supervisor_target(value);
        if (is_path_key(key)) {
            merge_at_path(target, utf8_view(key), unwrapped.get(), dicts);
        } else if (PyDict_Check(unwrapped.get())) {
            Ref existing = dict_get(target, key);
            if (existing && PyDict_Check(existing.get()))
                merge_dicts(existing.get(), unwrapped.get(), dicts);
            else
                dict_store(target, key, stored_form(unwrapped.get(), dicts).get());
        } else {
            Ref again = unwrap_supervisor_target(unwrapped.get());
            dict_store(target, key, stored_form(again.get(), dicts).get());
        }
    });
}

}  // namespace

void set_value_at_path(PyObject* root, std::string_view path, PyObject* value) {
    walk_path(root, path, [value](PyObject* here, const PathSegment& step, bool last) -> Ref {
        if (step.is_key() && !last) {
            if (PyDict_Check(here)) return dict_child_or_new(here, step.key());
            if (Ref child = optional_attribute(here, step.key())) return child;
            throw_cannot_navigate_key(step.key(), here);
        }
        if (!last) {
            if (!PyList_Check(here)) throw_type_error("Cannot navigate index [" + index_text(step.index()) + "] in non-list");
            return list_item(here, step.index());
        }
        if (step.is_key()) {
            if (PyDict_Check(here)) {
                Ref unwrapped = unwrap_supervisor_target(value);
                store_in_dict(here, step.key(), unwrapped.get());
            } else {
                set_key_on_object(here, step.key(), value, SourceDicts::Shared);
            }
        } else if (PyList_Check(here)) {
            set_list_item(here, step.index(), value);
        } else if (PyDict_Check(here)) {
            store_in_dict(here, index_text(step.index()), value);
        } else {
            throw_type_error("Cannot set index [" + index_text(step.index()) + "] on non-list/dict");
        }
        return {};
    });
}

void merge_value_at_path(PyObject* root, std::string_view path, PyObject* value) {
    merge_at_path(root, path, value, SourceDicts::Shared);
}

void deep_merge_dict(PyObject* target, PyObject* source) { merge_dicts(target, source, SourceDicts::Shared); }

void deep_merge_dict_owned(PyObject* target, PyObject* source) { merge_dicts(target, source, SourceDicts::Copied); }

namespace {

// An exact dict is copied whole (no Python code runs in that), and then each dict value in the
// copy, which no one else can reach, is replaced by its own copy.
Ref copy_exact_dict_tree(PyObject* dict) {
    Ref copy = dict_copy(dict);
    std::vector<std::pair<Ref, Ref>> nested;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(copy.get(), &position, &key, &value))
        if (PyDict_Check(value)) nested.emplace_back(Ref::borrow(key), Ref::borrow(value));
    if (nested.empty()) return copy;
    RecursionGuard guard(" while copying a dict");
    for (const auto& [nested_key, nested_dict] : nested)
        dict_store(copy.get(), nested_key.get(), copy_dict_tree(nested_dict.get()).get());
    return copy;
}

}  // namespace

Ref copy_dict_tree(PyObject* dict) {
    if (PyDict_CheckExact(dict)) return copy_exact_dict_tree(dict);
    RecursionGuard guard(" while copying a dict");
    // A subclass is read item by item, as it stores them, whatever its own methods say.
    Ref copy = check(PyDict_New());
    for_each_item_checked(dict, [&copy](PyObject* key, PyObject* value) {
        Ref stored = PyDict_Check(value) ? copy_dict_tree(value) : Ref::borrow(value);
        dict_store(copy.get(), key, stored.get());
    });
    return copy;
}

namespace detail {

void throw_dict_changed(PyObject* dict, Py_ssize_t size) {
    throw Fault(PyDict_Size(dict) != size ? "dictionary changed size during iteration"
                                          : "dictionary keys changed during iteration");
}

}  // namespace detail

}  // namespace zelvo::py
