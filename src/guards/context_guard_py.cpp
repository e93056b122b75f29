// ContextGuard: one process's policed view of its context: construction, guarded reads and writes.
//
// Every access through a guard is judged by its path, the guard's prefix joined with the name or
// key, against the guard's interned policy (guards/policy.hpp). What a read hands out keeps the
// process inside its declaration: plain values as they are, containers as SupervisorProxy
// objects narrowed by the zone of their path and by whether the policy lets the process write
// there, other objects as nested guards.
//
// Two ways of isolating a process meet here:
// - A value from anywhere else is copied by the guard's transaction (get_shadow), and the
//   commit's shadow inference takes what the process changed in the copy.
// - A proxy of a process's view (what ProcessContext.domain and global give in a transaction,
//   and every child read from them) already isolates the process through its copy-on-write
//   overlay, at the cost of copying only what is written. It is never shadowed: the guard hands
//   out the same view under its own narrower rights, and a guard whose target is such a proxy
//   writes by assigning on the proxy, so the overlay makes and commits the copy. A guard over a
//   ProcessContext therefore costs what ctx.domain costs, and two processes open at once keep
//   apart as their contexts do.
#include "base/diagnostics.hpp"
#include "binding/bind.hpp"
#include "binding/call.hpp"
#include "binding/objects.hpp"
#include "engine/outbox_py.hpp"
#include "engine/process_context_py.hpp"
#include "engine/transaction_py.hpp"
#include "guards/policy.hpp"
#include "paths/path.hpp"
#include "proxy/proxy_py.hpp"
#include "zones/capabilities.hpp"
#include "zones/zones.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo::py {

namespace {

struct ContextGuard {
    static constexpr ClassId class_id = ClassId::ContextGuard;
    static constexpr bool has_instance_dict = true;

    std::string path_prefix;  // where the target stands in the process's state; may be empty
    Ref target;
    SharedGuardPolicy policy;
    Ref tx;   // a Transaction object; null: none
    Ref log;  // what was last assigned to the name log; nothing reads it
    bool is_admin = false;

    // Whether freeing the record frees another guard or proxy with it (see dealloc).
    bool releases_a_chain() const noexcept { return last_reference_to_a_link(target.get()); }
};

// ---- policy decisions ---------------------------------------------------------------------------

// The policy core refuses with its own exception type, whose text may hold NUL bytes.
[[noreturn]] void raise_refusal(const GuardPermissionError& refused) { raise(exc::PermissionError, refused.message()); }

void check_access(const ContextGuard& guard, const std::string& path, GuardAccess access) {
    try {
        context_guard_check_access(*guard.policy, guard.is_admin, path, access);
    } catch (const GuardPermissionError& refused) {
        raise_refusal(refused);
    }
}

bool may_write(const ContextGuard& guard, const std::string& path) {
    return guard_access_allowed(*guard.policy, guard.is_admin, path, GuardAccess::Write);
}

// Rule arguments: any iterable of str; a str gives one rule per character.
std::vector<std::string> read_rules(PyObject* rules) {
    Ref iterator = unless_ordinary_error(into_python<PyObject_GetIter>(rules));
    if (!iterator) raise(exc::TypeError, std::string(kRuleListNotIterableMessage));
    std::vector<std::string> texts;
    while (Ref item = Ref::steal(into_python<PyIter_Next>(iterator.get()))) {
        if (!PyUnicode_Check(item.get())) throw_cannot_convert(item.get(), "PyString");
        texts.emplace_back(utf8_view(item.get()));
    }
    if (PyErr_Occurred()) throw_fetched();
    return texts;
}

// ---- paths of accesses --------------------------------------------------------------------------

// A key that the interpreter's integer conversion reads as a signed 64-bit integer (an int, a
// bool, an object with __index__); nothing for any other key, an int beyond 64 bits included.
std::optional<long long> integer_key(PyObject* key) {
    Ref index = unless_ordinary_error(into_python<PyNumber_Index>(key));
    if (!index) return std::nullopt;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (overflow != 0) return std::nullopt;
    if (value == -1 && PyErr_Occurred()) throw_fetched();
    return value;
}

struct KeyPath {
    std::string path;
    std::string key_text;  // what a write reports as its key
};

// A key that is not a str: prefix[i] for an integer (also under an empty prefix, so the key 3
// there is [3]), else the key's text as a name.
KeyPath key_path(const ContextGuard& guard, PyObject* key) {
    if (std::optional<long long> index = integer_key(key)) {
        std::string text = std::to_string(*index);
        return {guard.path_prefix + "[" + text + "]", text};
    }
    std::string text = str_or_unprintable(key);
    return {dot_child_path(guard.path_prefix, text), text};
}

std::string name_path(const ContextGuard& guard, std::string_view name) { return dot_child_path(guard.path_prefix, name); }

// ---- wrapping what a read hands out -------------------------------------------------------------

// Values handed out as they are, by the name of their type alone (NumPy's scalars included).
constexpr std::array<std::string_view, 17> plain_type_names = {
    "int",   "str",   "bool",  "float",  "NoneType", "Transaction", "bool_",   "int8",    "int16",
    "int32", "int64", "uint8", "uint16", "uint32",   "uint64",      "float32", "float64",
};

std::string type_name_of(PyObject* value) {
    Ref name = check(PyType_GetName(Py_TYPE(value)));
    return std::string(utf8_view(name.get()));
}

bool handed_out_as_is(const std::string& type_name, PyObject* value) {
    return std::find(plain_type_names.begin(), plain_type_names.end(), type_name) != plain_type_names.end() ||
           PyCallable_Check(value);
}

bool is_process_view(PyObject* value) {
    return is_instance<SupervisorProxy>(value) && Shared<SupervisorProxy>::held(value)->overlay.has_value();
}

// The rights of a child handed out at a path of `zone`: an admin guard opens every zone but
// Constant; otherwise the zone's mask, narrowed to reading where the policy refuses a write.
// (Private-zone children never get here without admin: they are hidden.)
Capabilities child_rights(const ContextGuard& guard, Zone zone, bool writable) {
    if (guard.is_admin && zone != Zone::Constant) return capability::DEFAULT;
    return Capabilities(zone_capability_mask(zone) & (writable ? capability::DEFAULT : capability::READ));
}

// The same view of the process's state as `view`, under the guard's rights: reads still see the
// process's copies, writes still go through the overlay. The guard only ever narrows what the
// view itself allows.
Ref narrowed_view(PyObject* view, std::string path, Zone zone, bool writable, Capabilities rights) {
    Shared<SupervisorProxy> source = Shared<SupervisorProxy>::held(view);
    return create(SupervisorProxy{
        .path = std::move(path),
        .target = source->target,
        .read_only = source->read_only || !writable,
        .has_transaction = source->has_transaction,
        .is_shadow = source->is_shadow,
        .capabilities = Capabilities(rights & source->capabilities),
        .transaction = source->transaction,
        .overlay = source->overlay,
        .zone = zone,
    });
}

// The guard's transaction is only ever taken shared: a guard reading inside another call of the
// same transaction (a deep copy that reads it) must not be refused.
Ref shadow_of(const ContextGuard& guard, PyObject* value, const std::string& path, Zone zone) {
    Shared<Transaction> tx = Shared<Transaction>::held(guard.tx.get());
    return get_shadow(*tx, value, path, zone);
}

Ref wrap_child(const ContextGuard& guard, Ref value, const std::string& path) {
    const std::string type_name = type_name_of(value.get());
    if (handed_out_as_is(type_name, value.get())) return value;
    // A guard's paths join its prefix and the key with "." and never quote, so their text reads
    // segment by segment as the prefix and the key's own text do: the zone child_zone hands down.
    const Zone zone = resolve_zone(path);
    if (zone == Zone::Private && !guard.is_admin) return Ref::none();
    const bool view = is_process_view(value.get());
    // Without a transaction the guard copies nothing; a process's view is still narrowed, since
    // handing it out whole would let the process write past its outputs.
    if (!guard.tx && !view) return value;
    const bool writable = guard.tx && may_write(guard, path);
    const Capabilities rights = child_rights(guard, zone, writable);
    if (view) return narrowed_view(value.get(), path, zone, writable, rights);
    const bool container = type_name == "dict" || type_name == "list";
    Ref wrapped_target = container ? Ref() : optional_attribute_or_null(value.get(), interned<"supervisor_target">());
    const bool as_proxy = container || wrapped_target;
    Ref shadow = shadow_of(guard, wrapped_target ? wrapped_target.get() : value.get(), path, zone);
    if (as_proxy)
        return supervisor_proxy_new(std::move(shadow), path, !writable, writable ? guard.tx.get() : nullptr, true, rights);
    return create(ContextGuard{
        .path_prefix = path, .target = std::move(shadow), .policy = guard.policy, .tx = guard.tx, .is_admin = guard.is_admin});
}

// ---- reads --------------------------------------------------------------------------------------

// A guard may stand over a guard or a proxy; every access that reaches the target counts
// against the interpreter's recursion limit.
constexpr const char* kThroughTarget = " while reaching a ContextGuard's target";

bool is_dunder(std::string_view name) { return name.size() >= 2 && name.starts_with("__") && name.ends_with("__"); }

// The guarded read of a name that the guard's class and instance dict do not answer.
Ref guarded_attribute(const ContextGuard& guard, PyObject* name) {
    const std::string_view text = utf8_view(name);
    if (text.starts_with("_")) {
        if (!guard.policy->strict) return check(into_python<PyObject_GetAttr>(guard.target.get(), name));
        if (is_dunder(text)) raise(exc::AttributeError, "'ContextGuard' object has no attribute '" + std::string(text) + "'");
        raise(exc::PermissionError, "Access to private attribute '" + std::string(text) + "' denied in Strict Mode");
    }
    if (text == "outbox" || text == "policy_id") return check(into_python<PyObject_GetAttr>(guard.target.get(), name));
    std::string path = name_path(guard, text);
    check_access(guard, path, GuardAccess::Read);
    Ref value = check(into_python<PyObject_GetAttr>(guard.target.get(), name));
    return wrap_child(guard, std::move(value), path);
}

Ref outbox(const Shared<ContextGuard>& self);

// Whether the guard's class still answers outbox with the getter (a subclass may define its own).
// An instance dict never does: the getter is a data descriptor, found before it.
bool keeps_outbox_getter(PyObject* self) {
    auto* const base = reinterpret_cast<PyObject*>(type_of<ContextGuard>());
    auto* const type = reinterpret_cast<PyObject*>(Py_TYPE(self));
    if (type == base) return true;
    Ref own = unless_ordinary_error(into_python<PyObject_GetAttr>(type, interned<"outbox">()));
    Ref getter = check(into_python<PyObject_GetAttr>(base, interned<"outbox">()));
    return own.is(getter.get());
}

Ref get_attribute(const Shared<ContextGuard>& self, PyObject* name) {
    // The getter's error ends the lookup of outbox: handed on to the guarded read, which reads
    // the target's outbox again, it would make every level of nested guards read twice (2^n).
    if (PyUnicode_Check(name) && PyUnicode_EqualToUTF8(name, "outbox") && keeps_outbox_getter(self.object())) return outbox(self);
    if (Ref found = generic_attribute(self.object(), name)) return found;
    RecursionGuard guard(kThroughTarget);
    return guarded_attribute(*self, name);
}

Ref get_item(const Shared<ContextGuard>& self, PyObject* key) {
    RecursionGuard guard(kThroughTarget);
    PyObject* target = self->target.get();
    const bool text_key = PyUnicode_Check(key);
    Ref value = unless_ordinary_error(into_python<PyObject_GetItem>(target, key));
    if (!value) {
        // A text key names an attribute of a target without item access (a context, say).
        if (text_key) return guarded_attribute(*self, key);
        value = check(into_python<PyObject_GetItem>(target, key));
    }
    std::string path = text_key ? name_path(*self, utf8_view(key)) : key_path(*self, key).path;
    check_access(*self, path, GuardAccess::Read);
    return wrap_child(*self, std::move(value), path);
}

bool contains(const Shared<ContextGuard>& self, PyObject* key) {
    RecursionGuard guard(kThroughTarget);
    return check_status(into_python<PySequence_Contains>(self->target.get(), key)) == 1;
}

Ref iterate(const Shared<ContextGuard>& self) {
    RecursionGuard guard(kThroughTarget);
    return call_method<"__iter__">(self->target.get());
}

// ---- writes -------------------------------------------------------------------------------------

// One write as the transaction's internal log takes it.
struct WriteReport {
    std::string_view path;
    std::string_view op;  // "SET" for a write by name, "SET_ITEM" for one by another key
    PyObject* new_val;
    PyObject* old_val;  // null: unreadable
    PyObject* obj_ref;
    std::string_view key;
};

// The internal log keeps no entry: what a guard writes reaches the next version through the
// shadow copies it changed, or through the process's view it wrote into. Taking the transaction
// for the report is what counts, so that a transaction busy elsewhere refuses the write.
void log_internal(const Transaction&, const WriteReport&) {}

[[noreturn]] void refuse_by_zone(const std::string& path) {
    raise(exc::PermissionError, "Permission Denied: UPDATE capability required for '" + path + "' (Zone Physics blocked it).");
}

// Whether a write at `path` of a name in `name_zone` needs the transaction (and a report): false
// when it goes to the target at once; refused by zone when it may not be made at all.
bool needs_transaction(const ContextGuard& guard, Zone name_zone, const std::string& path) {
    switch (guard_write_route(name_zone, guard.is_admin)) {
    case GuardWriteRoute::through_transaction:
        return true;
    case GuardWriteRoute::at_once:
        return false;
    case GuardWriteRoute::refused:
        break;
    }
    refuse_by_zone(path);
}

void report_to_transaction(const ContextGuard& guard, const WriteReport& report) {
    if (!guard.tx)
        raise(exc::PermissionError,
              "Security Violation: Write to '" + std::string(report.path) + "' denied (No active transaction).");
    Shared<Transaction> tx = Shared<Transaction>::held(guard.tx.get());
    log_internal(*tx, report);
}

// A proxy stands for its target, a model for its _data; anything else for itself.
Ref unwrapped(PyObject* value) {
    if (Ref target = optional_attribute_or_null(value, interned<"supervisor_target">())) return target;
    if (Ref data = optional_attribute_or_null(value, interned<"_data">())) return data;
    return Ref::borrow(value);
}

// The name log is the guard's own slot, not a path of the process's state.
void replace_log(const Object<ContextGuard>& self, PyObject* value) {
    Ref previous;
    {
        Exclusive<ContextGuard> guard = self.borrow_mut();
        previous = std::exchange(guard->log, Ref::borrow(value));
    }
    // Released once the guard is free again: its finaliser may read the guard.
}

void set_by_name(const Object<ContextGuard>& self, PyObject* name, PyObject* value) {
    const std::string_view text = utf8_view(name);
    if (text == "log") return replace_log(self, value);
    Exclusive<ContextGuard> guard = self.borrow_mut();
    RecursionGuard recursion(kThroughTarget);
    PyObject* target = guard->target.get();
    const std::string path = name_path(*guard, text);
    check_access(*guard, path, GuardAccess::Write);
    Ref old = unless_ordinary_error(into_python<PyObject_GetAttr>(target, name));
    Ref stored = unwrapped(value);
    if (needs_transaction(*guard, resolve_zone(text), path))
        report_to_transaction(
            *guard, {.path = path, .op = "SET", .new_val = stored.get(), .old_val = old.get(), .obj_ref = target, .key = text});
    // On a proxy this is the proxy's own write path, which a process's view commits.
    if (PyDict_Check(target))
        call_method<"__setitem__">(target, name, stored);
    else
        check_status(into_python<PyObject_SetAttr>(target, name, stored.get()));
}

void set_by_key(const Object<ContextGuard>& self, PyObject* key, PyObject* value) {
    Exclusive<ContextGuard> guard = self.borrow_mut();
    RecursionGuard recursion(kThroughTarget);
    PyObject* target = guard->target.get();
    const KeyPath where = key_path(*guard, key);
    check_access(*guard, where.path, GuardAccess::Write);
    Ref stored = unwrapped(value);
    Ref old = unless_ordinary_error(into_python<PyObject_GetItem>(target, key));
    // A key that is not a text names no zone: it needs the transaction as a Data-zone name does.
    report_to_transaction(*guard, {.path = where.path,
                                   .op = "SET_ITEM",
                                   .new_val = stored.get(),
                                   .old_val = old.get(),
                                   .obj_ref = target,
                                   .key = where.key_text});
    check_status(into_python<PyObject_SetItem>(target, key, stored.get()));
}

void set_attribute(const Object<ContextGuard>& self, PyObject* name, PyObject* value) {
    if (!value) raise(exc::AttributeError, "can't delete attribute");
    if (!PyUnicode_Check(name)) throw_cannot_convert(name, "PyString");
    set_by_name(self, name, value);
}

void set_item(const Object<ContextGuard>& self, PyObject* key, PyObject* value) {
    if (!value) raise(exc::NotImplementedError, "can't delete item");
    if (PyUnicode_Check(key))
        set_by_name(self, key, value);
    else
        set_by_key(self, key, value);
}

// ---- construction, methods and getters ----------------------------------------------------------

Ref construct(PyTypeObject* type, Ref target, Ref inputs, Ref outputs, std::optional<std::string> path_prefix,
              std::optional<Object<Transaction>> tx, bool is_admin, bool strict_guards) {
    std::vector<std::string> input_rules = read_rules(inputs.get());
    std::vector<std::string> output_rules = read_rules(outputs.get());
    SharedGuardPolicy policy = intern_guard_policy(std::move(input_rules), std::move(output_rules), strict_guards);
    try {
        check_strict_inputs(*policy);
    } catch (const GuardPermissionError& refused) {
        raise_refusal(refused);
    }
    return create_of_type(ContextGuard{.path_prefix = path_prefix.value_or(std::string()),
                                       .target = std::move(target),
                                       .policy = std::move(policy),
                                       .tx = tx ? tx->ref() : Ref(),
                                       .is_admin = is_admin},
                          type);
}

void print_log(const Shared<ContextGuard>&, std::string message) { write_to_stdout("[CTX LOG] " + message + "\n"); }

void elevate(const Exclusive<ContextGuard>& self, bool enabled) { self->is_admin = enabled; }

Ref outbox(const Shared<ContextGuard>& self) {
    RecursionGuard guard(kThroughTarget);  // the target may be a guard, over a guard, ...
    PyObject* target = self->target.get();
    if (!is_instance<ProcessContext>(target)) return check(into_python<PyObject_GetAttr>(target, interned<"outbox">()));
    SharedOutboxBuffer buffer = Shared<ProcessContext>::held(target)->outbox;
    return create(Outbox{std::move(buffer)});
}

std::uint64_t policy_id(const Shared<ContextGuard>& self) { return self->policy->id; }
Ref raw_target(const Shared<ContextGuard>& self) { return self->target; }

constinit MethodEntry methods[] = {
    method<"log", "(message)", &print_log,
           "DX Log method: ctx.log(\"msg\")\nWrites to standard output for now (or could use meta logs if accessible)">(),
    method<"_elevate", "(enabled)", &elevate,
           "[RFC-001] Elevate this guard to Admin status for current thread.\nUsed by AdminTransaction context manager.">(),
    {},
};

constinit PyGetSetDef getsets[] = {
    getter<"outbox", &outbox,
           "[FIX] Native getter, so that attribute lookup on the guard class does not shadow outbox.\n"
           "Returns the raw outbox object, never one wrapped in a guard.\n"
           "The outbox has its own locked buffer, shared with the transaction.\n"
           "Wrapped in a guard, adding messages to it would fail silently.">(),
    getter<"policy_id", &policy_id, "[RFC-001] Native getter for Flyweight Verification">(),
    getter<"_target", &raw_target>(),
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {},
};

constinit const SlotEntry slots[] = {
    slot(Py_tp_getattro, &binary_slot<&get_attribute>),
    slot(Py_tp_setattro, &assign_slot<&set_attribute>),
    slot(Py_mp_subscript, &binary_slot<&get_item>),
    slot(Py_mp_ass_subscript, &assign_slot<&set_item>),
    slot(Py_sq_contains, &predicate_slot<&contains>),
    slot(Py_tp_iter, &unary_slot<&iterate>),
    {},
};

}  // namespace

const ClassRecord context_guard_class = class_record<ContextGuard>(
    {.name = "ContextGuard",
     .module = "builtins",
     .text_signature = "(target, inputs, outputs, path_prefix=None, tx=None, is_admin=False, strict_guards=False)",
     .subclassable = true,
     .constructor = constructor<ContextGuard, &construct>(),
     .slots = slots,
     .methods = methods,
     .getsets = getsets});

}  // namespace zelvo::py
