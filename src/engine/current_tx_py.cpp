// The current transaction: our context variable first, then the host's zelvo.guards._current_tx.
#include "engine/current_tx_py.hpp"

#include "engine/transaction_py.hpp"

#include "binding/call.hpp"
#include "binding/objects.hpp"

namespace zelvo::py {

namespace {

// Made once per process and kept for its life, with its bound `get` and `set`, which every lookup
// and every change call.
PyObject* slot_variable = nullptr;
PyObject* slot_get = nullptr;
PyObject* slot_set = nullptr;

PyObject* slot_get_function() {
    if (!slot_variable) make_current_tx_slot();
    return slot_get;
}

PyObject* slot_set_function() {
    if (!slot_variable) make_current_tx_slot();
    return slot_set;
}

void put_in_slot(PyObject* value) { call(slot_set_function(), value); }

// zelvo.guards._current_tx.get(), looked up among imported modules only; null for none. The
// interpreter's own module dict is read directly: no import, no call, when the host has none.
Ref host_transaction() {
    // The interpreter's module dict is one object for the interpreter's life (assigning
    // sys.modules does not replace it), so it is looked up once, borrowed.
    static PyObject* const modules = PyImport_GetModuleDict();
    Ref module = dict_get(modules, interned<"zelvo.guards">());
    if (!module || module.is_none()) return {};
    Ref variable = check(into_python<PyObject_GetAttr>(module.get(), interned<"_current_tx">()));
    Ref value = call_method<"get">(variable.get());
    if (value.is_none()) return {};
    return value;
}

// Our slot's transaction, else the host's; null for none.
Ref lookup_transaction(bool& in_slot) {
    Ref mine = call(slot_get_function(), Py_None);
    in_slot = !mine.is_none();
    if (in_slot) return mine;
    return host_transaction();
}

}  // namespace

void make_current_tx_slot() {
    if (slot_variable) return;
    Ref variable_type = import_attribute("contextvars", "ContextVar");
    Ref made = call(variable_type.get(), interned<"zelvo_core.current_transaction">());
    Ref get = check(PyObject_GetAttr(made.get(), interned<"get">()));
    Ref set = check(PyObject_GetAttr(made.get(), interned<"set">()));
    if (slot_variable) return;  // made meanwhile by another thread: that one is kept
    slot_variable = made.release();
    slot_get = get.release();
    slot_set = set.release();
}

std::optional<Ref> current_transaction(bool* in_slot) {
    // The error pending on entry is set aside so the lookup cannot clobber it. When the lookup
    // throws, its own error wins and the one set aside is released by its Ref.
    Ref pending = PyErr_Occurred() ? Ref::steal(PyErr_GetRaisedException()) : Ref();
    // A host module that is half set up, or whose variable is unset (LookupError), means none.
    bool found_in_slot = false;
    std::optional<Ref> found = try_ordinary([&] { return lookup_transaction(found_in_slot); });
    if (in_slot) *in_slot = found && *found && found_in_slot;
    if (pending) PyErr_SetRaisedException(pending.release());
    if (!found || !*found) return std::nullopt;
    return found;
}

void set_current_tx_slot(PyObject* tx) {
    // Setting a context variable makes a new mapping of the context every time, so a value that
    // is there already is left alone (children of a proxy put their transaction back on each read).
    if (call(slot_get_function(), Py_None).is(tx)) return;
    if (is_instance<Transaction>(tx)) Shared<Transaction>::held(tx)->put_in_slot = true;
    put_in_slot(tx);
}

void clear_current_tx_slot_if(PyObject* tx) {
    if (call(slot_get_function(), Py_None).is(tx)) put_in_slot(Py_None);
}

}  // namespace zelvo::py
