// Writers along paths in trees of Python dicts, lists and objects, and the checked walk over a
// caller's dict that they and State.update share.
#pragma once

#include "binding/error.hpp"
#include "binding/objects.hpp"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo::py {

// Writes `value` at `path` below `root`, creating missing dict levels (never lists).
void set_value_at_path(PyObject* root, std::string_view path, PyObject* value);
// Like set_value_at_path, but a dict value at the last step merges into a dict already there.
void merge_value_at_path(PyObject* root, std::string_view path, PyObject* value);
// Merges `source` into `target` in place, recursively; dotted text keys are paths. Dict values
// of `source` are stored by reference, so target and source may share dicts afterwards.
void deep_merge_dict(PyObject* target, PyObject* source);

// A new dict with the items of `dict`, in its order; each dict value (a dict subclass too) is
// replaced by a new dict made the same way, every other value is shared. A cyclic or very deep
// tree raises RecursionError.
Ref copy_dict_tree(PyObject* dict);
// The merge of deep_merge_dict, except that every dict it takes from `source` into `target` is
// stored as copy_dict_tree of it. So the merge adopts none of the caller's dicts, and a later
// merge into `target` cannot write into a dict that someone else (a committed state) holds.
// Lists and other objects are still stored by reference, dicts inside them included.
void deep_merge_dict_owned(PyObject* target, PyObject* source);

namespace detail {
// The internal fault of a walk whose dict changed; `size` is the size the walk began with.
[[noreturn]] void throw_dict_changed(PyObject* dict, Py_ssize_t size);

// The keys a dict of `size` keys has now, each held; a few in place (an update of a key or two
// allocates nothing for them), more on the heap. Taking them runs no Python code.
class KeySnapshot {
public:
    KeySnapshot(PyObject* dict, Py_ssize_t size) {
        if (size > Py_ssize_t(in_place_.size())) {
            on_heap_.resize(std::size_t(size));  // sized, not reserved: the keys are written by index
            keys_ = on_heap_.data();
        }
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        while (count_ < size && PyDict_Next(dict, &position, &key, nullptr)) keys_[count_++] = Py_NewRef(key);
        if (count_ != size) throw_dict_changed(dict, size);
    }
    // A key that the visits removed from the dict is held here alone: its release can run Python.
    ~KeySnapshot() {
        for (Py_ssize_t i = 0; i < count_; ++i) into_python<decref>(keys_[i]);
    }
    KeySnapshot(const KeySnapshot&) = delete;
    KeySnapshot& operator=(const KeySnapshot&) = delete;

    PyObject* operator[](Py_ssize_t i) const noexcept { return keys_[i]; }

private:
    std::array<PyObject*, 8> in_place_{};
    std::vector<PyObject*> on_heap_;
    PyObject** keys_ = in_place_.data();
    Py_ssize_t count_ = 0;
};
}  // namespace detail

// Calls visit(key, value) for each item of `dict`, in its order, while the visitor may run Python
// code (attribute getters, __str__, key hashing) that changes the dict. A dict whose size or keys
// change under the walk is an internal fault ("dictionary changed size during iteration",
// "dictionary keys changed during iteration"): merging a moving dict would silently drop or add
// keys.
//
// The rule: the walk visits the keys the dict has when it begins (a snapshot, so a change
// cannot make it skip or repeat one), each with its value at the time of its visit. After every
// visit the size must be the one it began with; a key must still be present when its turn comes;
// and when the walk ends every key of the snapshot must still be present. With the size unchanged,
// the last test proves that the dict's keys are the snapshot's: n distinct keys found in a dict of
// size n. So every change of the keys that remains at the end is caught, at a cost of three dict
// operations per key; a change undone before the end (a key removed and put back) is
// harmless, since every key the dict then has was visited.
// The same walk for a visitor that runs no Python code for an item that `quiet(key, value)`
// accepts: when it accepts every item, nothing can change the dict under the walk, which then
// visits the items as they are, without the snapshot and the checks.
template <class Quiet, class F>
void for_each_item_checked(PyObject* dict, Quiet&& quiet, F&& visit);

template <class F>
void for_each_item_checked(PyObject* dict, F&& visit) {
    const Py_ssize_t size = PyDict_Size(dict);
    const detail::KeySnapshot keys(dict, size);
    for (Py_ssize_t i = 0; i < size; ++i) {
        const Ref held_value = dict_get(dict, keys[i]);
        if (!held_value) detail::throw_dict_changed(dict, size);
        visit(keys[i], held_value.get());
        if (PyDict_Size(dict) != size) detail::throw_dict_changed(dict, size);
    }
    for (Py_ssize_t i = 0; i < size; ++i)
        if (!dict_contains(dict, keys[i])) detail::throw_dict_changed(dict, size);
}

template <class Quiet, class F>
void for_each_item_checked(PyObject* dict, Quiet&& quiet, F&& visit) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value))
        if (!quiet(key, value)) return for_each_item_checked(dict, std::forward<F>(visit));
    position = 0;
    while (PyDict_Next(dict, &position, &key, &value)) visit(key, value);
}

}  // namespace zelvo::py
