// MetaLogEntry: a read-only copy of one meta log entry.
#include "structures/meta_log_py.hpp"

#include "binding/bind.hpp"

namespace zelvo::py {

namespace {

// Gives Python a MetaLogEntry class whose repr is meta_log_entry_repr and whose three fields come
// from getset entries, and builds a Python list of such objects, one new object per entry, in the
// vector's order.
std::string repr(const Shared<MetaLogEntry>& self) { return meta_log_entry_repr(*self); }

constinit PyGetSetDef getsets[] = {
    field<"timestamp", &MetaLogEntry::timestamp>(),
    field<"key", &MetaLogEntry::key>(),
    field<"message", &MetaLogEntry::message>(),
    {},
};

constinit const SlotEntry slots[] = {
    slot(Py_tp_repr, &unary_slot<&repr>),
    {},
};

}  // namespace

const ClassRecord meta_log_entry_class =
    class_record<MetaLogEntry>({.name = "MetaLogEntry", .module = "zelvo_core", .slots = slots, .getsets = getsets});

Ref meta_log_entries_list(const std::vector<MetaLogEntry>& entries) {
    Ref list = check(PyList_New(Py_ssize_t(entries.size())));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Ref entry = create(MetaLogEntry(entries[i]));
        // PyList_SetItem takes over the released reference, filling a slot that PyList_New left
        // empty.
        PyList_SetItem(list.get(), Py_ssize_t(i), entry.release());
    }
    return list;
}

}  // namespace zelvo::py
