// The overlay's copies: making and linking them on write, and the changes a commit takes.
#include "engine/overlay_py.hpp"

#include "binding/call.hpp"
#include "binding/convert.hpp"
#include "binding/objects.hpp"

#include <unordered_map>
#include <unordered_set>

namespace zelvo::py {

namespace {

std::uintptr_t identity(PyObject* object) { return reinterpret_cast<std::uintptr_t>(object); }

// The entry stays in its map for the overlay's life, so a plain pointer to it is good until the
// caller runs Python code that could end the transaction.
OverlayEntry* find_in(const IdentityMap<SharedEntry>& map, PyObject* object) {
    auto found = map.find(identity(object));
    return found == map.end() ? nullptr : found->second.get();
}

OverlayEntry* entry_of_original(Overlay& overlay, PyObject* original) { return find_in(overlay.by_original, original); }
OverlayEntry* entry_of_copy(Overlay& overlay, PyObject* copy) { return find_in(overlay.by_copy, copy); }
// The owning handle of the entry `copy` belongs to, for filing it under another copy.
SharedEntry shared_entry_of_copy(Overlay& overlay, PyObject* copy) {
    auto found = overlay.by_copy.find(identity(copy));
    return found == overlay.by_copy.end() ? SharedEntry() : found->second;
}

ContainerKind kind_of(PyObject* value) {
    if (PyDict_Check(value)) return ContainerKind::dict;
    if (PyList_Check(value)) return ContainerKind::list;
    if (PyTuple_Check(value)) return ContainerKind::tuple;
    return ContainerKind::object;
}

// A shallow copy of the same type. Objects go through copy.copy and, like shadow copies, lose
// their lock manager: a copy must not share a lock with what it was copied from.
Ref shallow_copy(PyObject* value, std::string_view path) {
    if (PyDict_CheckExact(value)) return dict_copy(value);
    if (PyList_CheckExact(value)) return check(PyList_GetSlice(value, 0, PyList_Size(value)));
    if (PyTuple_Check(value)) return Ref::borrow(value);  // rebuilt when a copy is linked into it
    Ref copier = import_attribute("copy", "copy");
    Ref copied = Ref::steal(call_raw(copier.get(), value));
    if (!copied) {
        Error error = Error::fetch();
        if (!error.is_ordinary()) throw std::move(error);
        Ref exception = std::move(error).exception();
        raise(exc::RuntimeError,
              "Transaction isolation failure: cannot copy object of type '" + type_name(value) + "' at path '" +
                  std::string(path) +
                  "'. Store non-copyable objects in Heavy Zone instead. Original error: " + describe_exception(exception.get()));
    }
    if (!PyDict_Check(copied.get()) && !PyList_Check(copied.get()))
        status_unless_ordinary_error(into_python<PyObject_SetAttr>(copied.get(), interned<"_lock_manager">(), Py_None));
    return copied;
}

// ---- slots of a container -----------------------------------------------------------------------

// The value at `key` of `container`, or null when it has none (ordinary lookup errors count as
// none: the step then no longer leads anywhere).
Ref value_at(PyObject* container, PyObject* key, bool by_attribute) {
    if (by_attribute) return unless_ordinary_error(into_python<PyObject_GetAttr>(container, key));
    if (PyDict_Check(container)) {
        PyObject* found = nullptr;
        if (into_python<PyDict_GetItemRef>(container, key, &found) < 0) discard_ordinary_error();
        return Ref::steal(found);
    }
    return unless_ordinary_error(into_python<PyObject_GetItem>(container, key));
}

// Whether `container` holds `value` itself at `key`; a list holds it when any element is it,
// since an element's index moves with inserts and pops.
bool holds(PyObject* container, PyObject* key, bool by_attribute, PyObject* value) {
    if (!by_attribute && PyList_Check(container)) {
        for (Py_ssize_t i = 0, n = PyList_Size(container); i < n; ++i)
            if (PyList_GetItem(container, i) == value) return true;
        return false;
    }
    Ref found = value_at(container, key, by_attribute);
    return found.is(value);
}

// Puts `replacement` where `container` holds `value` at `key` (every element of a list that is it).
void replace_at(PyObject* container, PyObject* key, bool by_attribute, PyObject* value, PyObject* replacement) {
    if (by_attribute) {
        check_status(into_python<PyObject_SetAttr>(container, key, replacement));
    } else if (PyList_Check(container)) {
        for (Py_ssize_t i = 0, n = PyList_Size(container); i < n; ++i)
            if (PyList_GetItem(container, i) == value) list_store(container, i, Ref::borrow(replacement));
    } else {
        check_status(into_python<PyObject_SetItem>(container, key, replacement));
    }
}

void add_to_set(Ref& set, PyObject* key) {
    if (!set) set = check(PySet_New(nullptr));
    set_add(set.get(), key);
}

// ---- making copies ------------------------------------------------------------------------------

// The writable copy for `step`: the entry's own when it has an unsealed one, else a new copy of
// what the process sees there now.
Ref materialize(Overlay& overlay, const OverlayStep& step, std::string_view path, bool& made) {
    OverlayEntry* entry = entry_of_original(overlay, step.original.get());
    made = false;
    if (entry && !entry->sealed) return entry->current;
    Ref base = entry ? entry->current : step.original;
    Ref copy = shallow_copy(base.get(), path);
    // The copy ran Python code: another thread of this transaction may have made one meanwhile.
    entry = entry_of_original(overlay, step.original.get());
    if (entry && !entry->sealed) return entry->current;
    SharedEntry& filed = overlay.by_original[identity(step.original.get())];
    if (!filed) filed = SharedEntry::make(OverlayEntry{.original = step.original, .kind = kind_of(base.get())});
    overlay.by_copy.emplace(identity(copy.get()), filed);
    Ref displaced_base = std::exchange(filed->base, std::move(base));
    Ref displaced_current = std::exchange(filed->current, copy);
    Ref displaced_changed = std::exchange(filed->changed, Ref());
    Ref displaced_linked = std::exchange(filed->linked, Ref());
    filed->sealed = filed->written = filed->handed_out = false;
    made = true;
    return copy;
}

// How far up the chain the last step is still held: the index of the highest step whose copy
// must be linked into nothing (0: the entry of the state itself, so the whole chain is attached).
std::size_t first_attached_step(Overlay& overlay, const std::vector<OverlayStep>& chain) {
    std::size_t top = chain.size() - 1;
    Ref child_view = overlay_view(overlay, chain[top].original.get());
    while (top > 0) {
        Ref parent_view = overlay_view(overlay, chain[top - 1].original.get());
        if (!holds(parent_view.get(), chain[top].key.get(), chain[top].by_attribute, child_view.get())) break;
        child_view = std::move(parent_view);
        --top;
    }
    return top;
}

// ---- what a commit takes ------------------------------------------------------------------------

class ChangeCollector {
public:
    explicit ChangeCollector(Overlay& overlay) : overlay_(overlay) {}

    // The changes of a dict copy as a new dict, or null when it has none.
    Ref dict_changes(const OverlayEntry& entry) {
        if (!visiting_.insert(&entry).second) return {};  // a cycle of copies adds nothing twice
        RecursionGuard guard(" while collecting a process's changes");
        Ref out;
        PyObject* current = entry.current.get();
        const auto put = [&](PyObject* key, PyObject* value) {
            if (!out) out = check(PyDict_New());
            dict_store(out.get(), key, value);
        };
        Py_ssize_t added = 0;  // changed keys that the base did not hold
        for_each_key(entry.changed, [&](PyObject* key) {
            Ref value = dict_get(current, key);
            if (!value) {
                same_as_copies_ = false;  // a removed key has nothing to merge, but the copy lacks it
                return;
            }
            Ref before = dict_get(entry.base.get(), key);
            if (!before) ++added;
            // A dict put over a dict is merged into it, not put in its place as the copy has it.
            if (before && PyDict_Check(value.get()) && PyDict_Check(before.get())) same_as_copies_ = false;
            put(key, value.get());
        });
        for_each_key(entry.linked, [&](PyObject* key) {
            if (entry.changed && set_contains(entry.changed.get(), key)) return;
            Ref value = dict_get(current, key);
            OverlayEntry* child = value ? live_entry(value.get()) : nullptr;
            if (!child) return;
            if (child->kind == ContainerKind::dict) {
                if (Ref sub = dict_changes(*child)) put(key, sub.get());
            } else if (differs(*child)) {
                put(key, value.get());
            }
        });
        // Removals are merged as nothing, so the copy is the merge only while it still holds every
        // key of its base. clear() removes keys it notes nowhere: counting, not the noted keys,
        // is what tells. Every key the copy gained was noted, so the sizes tell it exactly.
        if (PyDict_Size(current) != PyDict_Size(entry.base.get()) + added) same_as_copies_ = false;
        visiting_.erase(&entry);
        return out;
    }

    // Whether merging the collected changes into the copies' bases gives the copies themselves
    // (no key removed, no dict put over a dict), at every dict level collected, changed or not:
    // then a commit on those bases may install them.
    bool same_as_copies() const noexcept { return same_as_copies_; }

    // Whether a copy holds anything its base did not: a direct write, a changed child copy, or
    // (a list handed out as it is) other elements.
    bool differs(const OverlayEntry& entry) {
        if (entry.kind == ContainerKind::dict) return bool(dict_changes(entry));
        if (entry.written) return true;
        if (entry.kind == ContainerKind::tuple) return false;  // rebuilt, and so written, by any change
        if (!visiting_.insert(&entry).second) return false;
        RecursionGuard guard(" while collecting a process's changes");
        bool result = entry.kind == ContainerKind::list ? list_differs(entry) : object_differs(entry);
        visiting_.erase(&entry);
        return result;
    }

private:
    template <class F>
    static void for_each_key(const Ref& set, F&& visit) {
        if (!set) return;
        Ref keys = check(PySequence_List(set.get()));  // a snapshot: visits may run Python code
        for (Py_ssize_t i = 0; i < PyList_Size(keys.get()); ++i) visit(PyList_GetItem(keys.get(), i));
    }

    // The entry whose unsealed copy `value` is.
    OverlayEntry* live_entry(PyObject* value) {
        OverlayEntry* entry = entry_of_copy(overlay_, value);
        return entry && !entry->sealed && entry->current.is(value) ? entry : nullptr;
    }

    bool list_differs(const OverlayEntry& entry) {
        PyObject* current = entry.current.get();
        PyObject* base = entry.base.get();
        const Py_ssize_t size = PyList_Size(current);
        if (entry.handed_out && (!PyList_Check(base) || PyList_Size(base) != size)) return true;
        for (Py_ssize_t i = 0; i < size; ++i) {
            Ref element = Ref::borrow(PyList_GetItem(current, i));
            if (entry.handed_out && (i >= PyList_Size(base) || PyList_GetItem(base, i) != element.get())) {
                OverlayEntry* child = live_entry(element.get());
                if (!child || !child->original.is(PyList_GetItem(base, i))) return true;
            }
            if (OverlayEntry* child = live_entry(element.get()); child && differs(*child)) return true;
        }
        return false;
    }

    bool object_differs(const OverlayEntry& entry) {
        bool found = false;
        for_each_key(entry.linked, [&](PyObject* name) {
            if (found) return;
            Ref value = unless_ordinary_error(into_python<PyObject_GetAttr>(entry.current.get(), name));
            OverlayEntry* child = value ? live_entry(value.get()) : nullptr;
            found = child && differs(*child);
        });
        return found;
    }

    Overlay& overlay_;
    std::unordered_set<const OverlayEntry*> visiting_;
    bool same_as_copies_ = true;
};

}  // namespace

// ---- the overlay's operations -------------------------------------------------------------------

void overlay_add_root(Overlay& overlay, std::string name, PyObject* original) {
    for (const auto& [known, root] : overlay.roots)
        if (known == name && root.is(original)) return;
    overlay.roots.emplace_back(std::move(name), Ref::borrow(original));
}

Ref overlay_live_copy(Overlay& overlay, PyObject* original) {
    OverlayEntry* entry = overlay_live_entry(overlay, original);
    return entry ? entry->current : Ref();
}

OverlayEntry* overlay_live_entry(Overlay& overlay, PyObject* original) {
    OverlayEntry* entry = entry_of_original(overlay, original);
    return entry && !entry->sealed ? entry : nullptr;
}

Ref overlay_view(Overlay& overlay, PyObject* original) {
    OverlayEntry* entry = entry_of_original(overlay, original);
    return entry ? entry->current : Ref::borrow(original);
}

Ref overlay_original_of(Overlay& overlay, PyObject* value) {
    OverlayEntry* entry = entry_of_copy(overlay, value);
    return entry ? entry->original : Ref::borrow(value);
}

namespace {

// `tuple` with every element that is `old` replaced by `replacement`, of the same type: a
// subclass is made from the elements as one iterable, or failing that (a named tuple) as
// separate arguments.
Ref tuple_with(PyObject* tuple, PyObject* old, PyObject* replacement) {
    const Py_ssize_t size = PyTuple_Size(tuple);
    Ref rebuilt = check(PyTuple_New(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* element = PyTuple_GetItem(tuple, i);
        PyTuple_SetItem(rebuilt.get(), i, Py_NewRef(element == old ? replacement : element));
    }
    if (PyTuple_CheckExact(tuple)) return rebuilt;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(tuple));
    if (Ref made = unless_ordinary_error(call_raw(type, rebuilt))) return made;
    return check(into_python<PyObject_Call>(type, rebuilt.get(), nullptr));
}

// Links `replacement` (the new copy of step i) where the copy of step i - 1 holds `old`. A tuple
// there is rebuilt, and the rebuilt tuple linked one step further up in turn.
void link_upwards(Overlay& overlay, const std::vector<OverlayStep>& chain, std::size_t top, std::vector<Ref>& copies,
                  std::size_t i, Ref old, Ref replacement) {
    for (std::size_t step = i; step > top; --step) {
        Ref& parent = copies[step - 1 - top];
        SharedEntry entry = shared_entry_of_copy(overlay, parent.get());
        if (!PyTuple_Check(parent.get())) {
            replace_at(parent.get(), chain[step].key.get(), chain[step].by_attribute, old.get(), replacement.get());
            if (entry && entry->kind != ContainerKind::list) add_to_set(entry->linked, chain[step].key.get());
            return;
        }
        Ref rebuilt = tuple_with(parent.get(), old.get(), replacement.get());
        if (entry) {
            Ref displaced = std::exchange(entry->current, rebuilt);
            entry->written = true;
            overlay.by_copy.emplace(identity(rebuilt.get()), entry);
        }
        old = std::exchange(parent, rebuilt);
        replacement = rebuilt;
    }
}

Ref writable_copy(Overlay& overlay, const std::vector<OverlayStep>& chain, std::string_view path) {
    if (OverlayEntry* entry = entry_of_original(overlay, chain.back().original.get()); entry && !entry->sealed)
        return entry->current;
    // Copies are made from the top of the attached part down, each linked into its parent's copy.
    const std::size_t top = first_attached_step(overlay, chain);
    std::vector<Ref> copies;
    for (std::size_t i = top; i < chain.size(); ++i) {
        Ref seen = overlay_view(overlay, chain[i].original.get());
        bool made = false;
        copies.push_back(materialize(overlay, chain[i], path, made));
        if (i > top && made) link_upwards(overlay, chain, top, copies, i, std::move(seen), copies.back());
    }
    return copies.back();
}

}  // namespace

Ref overlay_writable(Overlay& overlay, const std::vector<OverlayStep>& chain, std::string_view path, bool handed_out) {
    Ref copy = writable_copy(overlay, chain, path);
    if (handed_out)
        if (OverlayEntry* entry = entry_of_copy(overlay, copy.get())) entry->handed_out = true;
    return copy;
}

void overlay_note_write(Overlay& overlay, PyObject* copy, PyObject* key) {
    if (OverlayEntry* entry = entry_of_copy(overlay, copy)) overlay_note_write_at(*entry, key);
}

void overlay_note_write_at(OverlayEntry& entry, PyObject* key) {
    if (entry.kind == ContainerKind::dict && key)
        add_to_set(entry.changed, key);
    else
        entry.written = true;
}

std::vector<RootChange> overlay_changes(Overlay& overlay) {
    // A copy: collecting runs Python code, which may add roots.
    const std::vector<std::pair<std::string, Ref>> roots = overlay.roots;
    std::vector<RootChange> changes;
    for (auto& [name, original] : roots) {
        OverlayEntry* entry = entry_of_original(overlay, original.get());
        if (!entry || entry->sealed) continue;
        ChangeCollector collector(overlay);
        if (entry->kind == ContainerKind::dict) {
            if (Ref sub = collector.dict_changes(*entry)) {
                RootChange change{.name = name, .change = std::move(sub)};
                if (collector.same_as_copies()) {
                    change.copy = entry->current;
                    change.base = entry->base;
                }
                changes.push_back(std::move(change));
            }
        } else if (collector.differs(*entry)) {
            changes.push_back(RootChange{.name = name, .change = entry->current});
        }
    }
    return changes;
}

void overlay_seal(Overlay& overlay) {
    // A copy of the list: releasing the sets may run Python code, which may add entries.
    std::vector<SharedEntry> entries;
    for (const auto& [id, entry] : overlay.by_original) entries.push_back(entry);
    for (const SharedEntry& entry : entries) {
        entry->sealed = true;
        entry->written = entry->handed_out = false;
        Ref displaced_changed = std::exchange(entry->changed, Ref());
        Ref displaced_linked = std::exchange(entry->linked, Ref());
    }
}

}  // namespace zelvo::py
