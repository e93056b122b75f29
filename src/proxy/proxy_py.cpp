// SupervisorProxy: construction, checked reads with child proxies, checked writes, small slots.
#include "proxy/proxy.hpp"

#include "module/bind.hpp"
#include "module/diagnostics.hpp"
#include "module/members.hpp"
#include "module/objects.hpp"
#include "structures_helper/path.hpp"
#include "zones/capabilities.hpp"


#include <vector>

namespace zelvo::py {

// ---- paths and texts ----------------------------------------------------------------------------

namespace {

bool needs_quoting(std::string_view key) { return key.find_first_of(".[]'\"") != std::string_view::npos; }

}  // namespace

std::string item_child_path(std::string_view path, std::string_view key_text) {
    return needs_quoting(key_text) ? child_key_path(path, key_text) : bracket_child_path(path, key_text);
}

std::string attribute_child_path(std::string_view path, std::string_view name) {
    return needs_quoting(name) ? child_key_path(path, name) : dot_child_path(path, name);
}

std::string capability_bits(std::uint8_t capabilities) {
    std::string bits;
    for (unsigned rest = capabilities; rest; rest >>= 1) bits.insert(bits.begin(), char('0' + (rest & 1)));
    if (bits.size() < 4) bits.insert(0, 4 - bits.size(), '0');
    return bits;
}

std::string key_text_of(PyObject* key) {
    Ref text = check(PyObject_Str(key));
    return std::string(utf8_view(text.get()));
}

// ---- building proxies ---------------------------------------------------------------------------

Ref supervisor_proxy_new(Ref target, std::string path, bool read_only, PyObject* transaction, bool is_shadow,
                         std::uint8_t capabilities) {
    if (transaction) set_current_tx_slot(transaction);
    return create(SupervisorProxy{std::move(path), std::move(target), read_only, transaction != nullptr, is_shadow, capabilities});
}

namespace {

// Dicts, lists and objects with a __dict__ come back wrapped; a __dict__ lookup that fails with
// anything but AttributeError propagates.
bool has_instance_dict(PyObject* value) {
    PyObject* found = nullptr;
    int status = check_status(PyObject_GetOptionalAttr(value, interned<"__dict__">(), &found));
    Py_XDECREF(found);
    return status > 0;
}

// tx.get_shadow(value, path); null with the error set when it fails.
Ref try_shadow(PyObject* tx, PyObject* value, const std::string& path) {
    return Ref::steal(PyObject_CallMethod(tx, "get_shadow", "Os#", value, path.data(), Py_ssize_t(path.size())));
}

struct ChildTarget {
    Ref target;
    bool is_shadow;
};

// The child's target: the transaction's shadow unless the parent already stands inside one.
// `swallow_shadow_errors`: a failing get_shadow leaves the value itself, not a shadow.
ChildTarget child_target(const SupervisorProxy& parent, PyObject* tx, PyObject* value, const std::string& path,
                         bool swallow_shadow_errors) {
    if (!tx) return {Ref::borrow(value), parent.is_shadow};
    if (parent.is_shadow) return {Ref::borrow(value), true};
    Ref shadow = try_shadow(tx, value, path);
    if (shadow) return {std::move(shadow), true};
    if (!swallow_shadow_errors) throw_fetched();
    PyErr_Clear();
    return {Ref::borrow(value), false};
}

// Steps shared by item and attribute reads once the value is in hand.
Ref read_child(const SupervisorProxy& parent, Ref value, const std::string& path, bool swallow_shadow_errors) {
    if (!PyDict_Check(value.get()) && !PyList_Check(value.get()) && !has_instance_dict(value.get())) return value;
    std::optional<Ref> tx = current_transaction();
    PyObject* found = tx ? tx->get() : nullptr;
    ChildTarget child = child_target(parent, found, value.get(), path, swallow_shadow_errors);
    return supervisor_proxy_new(std::move(child.target), path, parent.read_only, found, child.is_shadow,
                                child_capabilities(parent.capabilities, path));
}

}  // namespace

Ref proxy_wrap_child(const SupervisorProxy& proxy, std::string_view key_text, PyObject* value) {
    std::string path = attribute_child_path(proxy.path, key_text);
    bool is_list = PyList_Check(value);
    if (!is_list && !PyDict_Check(value) && !has_instance_dict(value)) return Ref::borrow(value);
    std::optional<Ref> tx = current_transaction();
    if (is_list) {
        if (!tx) return Ref::borrow(value);
        Ref shadow = try_shadow(tx->get(), value, path);
        if (shadow) return shadow;
        PyErr_Clear();
        return Ref::borrow(value);
    }
    PyObject* found = tx ? tx->get() : nullptr;
    ChildTarget child = child_target(proxy, found, value, path, true);
    if (found) set_current_tx_slot(found);
    return create(SupervisorProxy{std::move(path), std::move(child.target), proxy.read_only, found != nullptr, child.is_shadow,
                                  proxy.capabilities});
}

// ---- reporting writes ---------------------------------------------------------------------------

namespace {


// Exceptions that are not Exception subclasses (KeyboardInterrupt, SystemExit, internal faults)
// are never swallowed: they stop the write.
void rethrow_if_not_ordinary(Error& error) {
    if (!error.matches(PyExc_Exception)) throw std::move(error);
}

enum class Diagnostics { silent, printed };

void report(std::string_view path, PyObject* old_value, PyObject* new_value, Diagnostics diagnostics) {
    std::optional<Ref> tx = current_transaction();
    if (!tx) return;
    Ref log_delta = Ref::steal(PyObject_GetAttrString(tx->get(), "log_delta"));
    if (!log_delta) {
        Error error = Error::fetch();
        rethrow_if_not_ordinary(error);
        if (diagnostics == Diagnostics::printed) {
            write_to_stderr("ERROR: Transaction object missing log_delta!\n");
            PyErr_DisplayException(std::move(error).exception().get());
        }
        return;
    }
    Ref path_text = to_ref(path);
    PyObject* old_or_none = old_value ? old_value : Py_None;
    Ref result = Ref::steal(PyObject_CallFunctionObjArgs(log_delta.get(), path_text.get(), old_or_none, new_value, nullptr));
    if (result) return;
    Error error = Error::fetch();
    rethrow_if_not_ordinary(error);
    if (diagnostics == Diagnostics::printed) {
        write_to_stderr("ERROR: log_delta failed!\n");
        PyErr_DisplayException(std::move(error).exception().get());
    }
}

}  // namespace

void report_write(std::string_view path, PyObject* old_value, PyObject* new_value) {
    report(path, old_value, new_value, Diagnostics::silent);
}

namespace {

// ---- constructor, reads -------------------------------------------------------------------------

Ref construct(PyTypeObject* type, Ref target, std::string path, bool read_only, std::optional<Ref> transaction,
              bool is_shadow, std::uint8_t capabilities) {
    if (transaction) set_current_tx_slot(transaction->get());
    return create_of_type(SupervisorProxy{std::move(path), std::move(target), read_only, transaction.has_value(), is_shadow, capabilities},
                          type);
}

Ref get_item(const Shared<SupervisorProxy>& self, PyObject* key) {
    std::string path = item_child_path(self->path, key_text_of(key));
    if (!read_permitted(self->capabilities, path)) return Ref::none();
    Ref value = check(PyObject_GetItem(self->target.get(), key));
    return read_child(*self, std::move(value), path, false);
}

[[noreturn]] void throw_missing_attribute(const SupervisorProxy& proxy, std::string_view name) {
    std::string text(name);
    if (PyDict_Check(proxy.target.get()))
        raise(exc::AttributeError, "'SupervisorProxy[dict]' object has no attribute '" + text + "'. (Hint: Key '" + text +
                                       "' missing in wrapped dict at path '" + proxy.path + "')");
    raise(exc::AttributeError, "'SupervisorProxy[" + type_name(proxy.target.get()) + "]' object has no attribute '" + text +
                                   "'. (Path: '" + proxy.path + "')");
}

Ref get_attribute(const Shared<SupervisorProxy>& self, PyObject* name) {
    if (PyUnicode_Check(name) && PyUnicode_EqualToUTF8(name, "__dict__")) return check(PyDict_New());
    if (Ref found = generic_attribute(self.object(), name)) return found;
    std::string_view text = utf8_view(name);
    if (text.starts_with("_")) raise(exc::AttributeError, "'SupervisorProxy' object has no attribute '" + std::string(text) + "'");
    std::string path = attribute_child_path(self->path, text);
    if (!read_permitted(self->capabilities, path)) return Ref::none();
    PyObject* target = self->target.get();
    Ref value = Ref::steal(PyObject_GetAttr(target, name));
    if (!value) {
        PyErr_Clear();
        if (PyDict_Check(target)) value = Ref::steal(PyObject_GetItem(target, name));
        if (!value) {
            PyErr_Clear();
            throw_missing_attribute(*self, text);
        }
    }
    return read_child(*self, std::move(value), path, true);
}

// ---- writes -------------------------------------------------------------------------------------

[[noreturn]] void refuse(std::string text) { raise(exc::PermissionError, std::move(text)); }

void set_item(const Shared<SupervisorProxy>& self, PyObject* key, PyObject* value) {
    if (!value) raise(exc::NotImplementedError, "can't delete item");
    if (self->read_only) refuse("PURE process cannot write");
    std::string path = item_child_path(self->path, key_text_of(key));
    std::uint8_t in_force = lens(self->capabilities, path);
    if (!(in_force & capability::UPDATE))
        refuse("Permission Denied: UPDATE capability required for item assignment at '" + path + "'. (Current Lens: " +
               capability_bits(in_force) + ")");
    if (!self->has_transaction) refuse("Supervisor blocked mutation to path '" + path + "': No active transaction found.");
    PyObject* target = self->target.get();
    Ref old = Ref::steal(PyObject_CallMethod(target, "get", "O", key));
    if (!old) PyErr_Clear();
    report(path, old.get(), value, Diagnostics::silent);
    check_status(PyObject_SetItem(target, key, value));
}

void set_attribute(const Shared<SupervisorProxy>& self, PyObject* name, PyObject* value) {
    if (!value) raise(exc::AttributeError, "can't delete attribute");
    if (!PyUnicode_Check(name)) throw_cannot_convert(name, "PyString");
    std::string text(utf8_view(name));
    if (self->read_only) refuse("PURE process cannot write to '" + self->path + "." + text + "'");
    std::string path = attribute_child_path(self->path, text);
    std::uint8_t in_force = lens(self->capabilities, path);
    if (!(in_force & capability::UPDATE))
        refuse("Permission Denied: UPDATE capability required for '" + path + "'. (Current Lens: " + capability_bits(in_force) + ")");
    if (!self->has_transaction)
        refuse("Supervisor blocked mutation to '" + self->path + "." + text +
               "': No active transaction found. State is Immutable outside processes.");
    PyObject* target = self->target.get();
    bool is_dict = PyDict_Check(target);
    if (current_transaction()) {
        Ref old = Ref::steal(is_dict ? PyObject_CallMethod(target, "get", "O", name) : PyObject_GetAttr(target, name));
        if (!old) PyErr_Clear();
        report(path, old.get(), value, Diagnostics::printed);
    }
    check_status(is_dict ? PyObject_SetItem(target, name, value) : PyObject_SetAttr(target, name, value));
}

// ---- small slots, getters and methods -----------------------------------------------------------

bool contains(const Shared<SupervisorProxy>& self, PyObject* key) {
    Ref result = check(PyObject_CallMethod(self->target.get(), "__contains__", "O", key));
    return bool_from_python(result.get());
}

Ref iterate(const Shared<SupervisorProxy>& self) { return check(PyObject_CallMethod(self->target.get(), "__iter__", nullptr)); }

std::size_t length(const Shared<SupervisorProxy>& self) {
    Ref result = check(PyObject_CallMethod(self->target.get(), "__len__", nullptr));
    Py_ssize_t size = PyLong_AsSsize_t(result.get());
    if (size == -1 && PyErr_Occurred()) throw_fetched();
    if (size < 0) raise(exc::OverflowError, "can't convert negative int to unsigned");
    return std::size_t(size);
}

// == and != ask the target itself; a proxy that cannot be borrowed compares as NotImplemented.
Ref compare(const Object<SupervisorProxy>& self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) return Ref::borrow(Py_NotImplemented);
    Ref target;
    try {
        target = self.borrow()->target;
    } catch (Error&) {
        return Ref::borrow(Py_NotImplemented);
    }
    return check(PyObject_CallMethod(target.get(), op == Py_EQ ? "__eq__" : "__ne__", "O", other));
}

std::string repr(const Shared<SupervisorProxy>& self) {
    return "<SupervisorProxy[" + type_name(self->target.get()) + "] at path='" + self->path + "' cap=" +
           capability_bits(self->capabilities) + ">";
}

bool read_only(const Shared<SupervisorProxy>& self) { return self->read_only; }
Ref supervisor_target(const Shared<SupervisorProxy>& self) { return self->target; }
Ref dict_view(const Shared<SupervisorProxy>& self) { return proxy_to_dict(*self); }
std::uint8_t capabilities(const Shared<SupervisorProxy>& self) { return self->capabilities; }

void store_capabilities(const Exclusive<SupervisorProxy>& self, PyObject* value) {
    if (!value) raise(exc::AttributeError, "can't delete attribute");
    self->capabilities = Converter<std::uint8_t>::from(value);
}

void set_capabilities(const Exclusive<SupervisorProxy>& self, std::uint8_t caps) { self->capabilities = caps; }
bool is_proxy(const Shared<SupervisorProxy>&) { return true; }
std::string path(const Shared<SupervisorProxy>& self) { return self->path; }

Ref wrap_result(const Shared<SupervisorProxy>& self, std::string key_or_path, Ref value) {
    return proxy_wrap_child(*self, key_or_path, value.get());
}

// Built on first use: the container and pickling entries come from another file, whose tables
// exist only once static initialisation is over.
PyMethodDef* method_table() {
    static std::vector<PyMethodDef> table = [] {
        std::vector<PyMethodDef> methods = {
            method<"_set_capabilities", "(caps)", &set_capabilities>(),
            method<"is_proxy", "()", &is_proxy>(
                "Helper for users confused by type checks\n\"isinstance(proxy, dict)\" fails, so we provide this hint."),
            method<"_wrap_result", "(key_or_path, val)", &wrap_result>(),
            method<"path", "()", &path>(),
        };
        for (auto group : {proxy_container_methods(), proxy_pickling_methods()}) methods.insert(methods.end(), group.begin(), group.end());
        methods.push_back({});
        return methods;
    }();
    return table.data();
}

PyGetSetDef getsets[] = {
    getter<&dict_view>("__dict__", "Expose internals as dict for Pydantic/Standard Library compatibility"),
    getter<&read_only>("read_only"),
    getter<&supervisor_target>("supervisor_target", "Get the underlying target (for internal use)"),
    property<&capabilities, &store_capabilities>("capabilities", "[RFC-001] Capability Bitmask"),
    {},
};

const PyType_Slot slots[] = {
    slot(Py_mp_subscript, &binary_slot<&get_item>),
    slot(Py_mp_ass_subscript, &assign_slot<&set_item>),
    slot(Py_tp_getattro, &binary_slot<&get_attribute>),
    slot(Py_tp_setattro, &assign_slot<&set_attribute>),
    slot(Py_sq_contains, &predicate_slot<&contains>),
    slot(Py_tp_iter, &unary_slot<&iterate>),
    slot(Py_mp_length, &length_slot<&length>),
    slot(Py_tp_richcompare, &richcompare_slot<&compare>),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
    slot(Py_tp_repr, &unary_slot<&repr>),
    slot(Py_tp_str, &unary_slot<&repr>),
    {0, nullptr},
};

}  // namespace

const ClassMembers supervisor_proxy_members =
    members_for<SupervisorProxy>(constructor<SupervisorProxy, &construct>(), slots, nullptr, getsets, nullptr, &method_table);

}  // namespace zelvo::py
