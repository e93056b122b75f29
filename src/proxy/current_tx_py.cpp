// The current transaction: our context variable first, then the host's zelvo.guards._current_tx.
#include "proxy/proxy.hpp"

#include "module/objects.hpp"

namespace zelvo::py {

namespace {

// Made once per process and kept for its life.
PyObject* slot_variable = nullptr;

PyObject* slot() {
    if (!slot_variable) make_current_tx_slot();
    return slot_variable;
}

// zelvo.guards._current_tx.get(), looked up among imported modules only; None means none.
Ref host_transaction() {
    Ref modules = import_attribute("sys", "modules");
    Ref module = check(PyObject_CallMethod(modules.get(), "get", "s", "zelvo.guards"));
    if (module.is_none()) return {};
    Ref variable = check(PyObject_GetAttrString(module.get(), "_current_tx"));
    Ref value = check(PyObject_CallMethod(variable.get(), "get", nullptr));
    if (value.is_none()) return {};
    return value;
}

}  // namespace

void make_current_tx_slot() {
    if (slot_variable) return;
    Ref variable_type = import_attribute("contextvars", "ContextVar");
    Ref made = check(PyObject_CallFunction(variable_type.get(), "s", "zelvo_core.current_transaction"));
    if (!slot_variable) slot_variable = made.release();
}

std::optional<Ref> current_transaction() noexcept {
    PyObject* saved = PyErr_GetRaisedException();  // the lookup must not disturb a pending error
    std::optional<Ref> found;
    try {
        Ref mine = Ref::steal(PyObject_CallMethod(slot(), "get", "O", Py_None));
        if (!mine) throw_fetched();
        if (!mine.is_none()) {
            found = std::move(mine);
        } else if (Ref host = host_transaction()) {
            found = std::move(host);
        }
    } catch (...) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(saved);
    return found;
}

void set_current_tx_slot(PyObject* tx) { check(PyObject_CallMethod(slot(), "set", "O", tx)); }

void clear_current_tx_slot_if(PyObject* tx) {
    Ref held = check(PyObject_CallMethod(slot(), "get", "O", Py_None));
    if (held.is(tx)) set_current_tx_slot(Py_None);
}

}  // namespace zelvo::py
