// The current transaction: our context variable first, then the host's zelvo.guards._current_tx.
#include "proxy/proxy.hpp"

#include "module/call.hpp"
#include "module/objects.hpp"

namespace zelvo::py {

namespace {

// Made once per process and kept for its life, with its bound `get`, which every lookup calls.
PyObject* slot_variable = nullptr;
PyObject* slot_get = nullptr;

PyObject* slot() {
    if (!slot_variable) make_current_tx_slot();
    return slot_variable;
}

// zelvo.guards._current_tx.get(), looked up among imported modules only; null for none. The
// interpreter's own module dict is read directly: no import, no call, when the host has none.
Ref host_transaction() {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    if (!modules) throw_fetched();
    Ref module = dict_get(modules, interned<"zelvo.guards">());
    if (!module || module.is_none()) return {};
    Ref variable = check(PyObject_GetAttr(module.get(), interned<"_current_tx">()));
    Ref value = call_method<"get">(variable.get());
    if (value.is_none()) return {};
    return value;
}

// Our slot's transaction, else the host's; null for none.
Ref lookup_transaction() {
    slot();
    Ref mine = call(slot_get, Py_None);
    if (!mine.is_none()) return mine;
    return host_transaction();
}

}  // namespace

void make_current_tx_slot() {
    if (slot_variable) return;
    Ref variable_type = import_attribute("contextvars", "ContextVar");
    Ref made = call(variable_type.get(), interned<"zelvo_core.current_transaction">());
    Ref get = check(PyObject_GetAttr(made.get(), interned<"get">()));
    if (slot_variable) return;  // made meanwhile by another thread: that one is kept
    slot_variable = made.release();
    slot_get = get.release();
}

std::optional<Ref> current_transaction() {
    // The error pending on entry is set aside so the lookup cannot clobber it. When the lookup
    // throws, its own error wins and the one set aside is released by its Ref.
    Ref pending = Ref::steal(PyErr_GetRaisedException());
    // A host module that is half set up, or whose variable is unset (LookupError), means none.
    std::optional<Ref> found = try_ordinary(lookup_transaction);
    PyErr_SetRaisedException(pending.release());
    if (!found || !*found) return std::nullopt;
    return found;
}

void set_current_tx_slot(PyObject* tx) { call_method<"set">(slot(), tx); }

void clear_current_tx_slot_if(PyObject* tx) {
    Ref held = call_method<"get">(slot(), Py_None);
    if (held.is(tx)) set_current_tx_slot(Py_None);
}

}  // namespace zelvo::py
