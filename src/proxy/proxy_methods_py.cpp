// SupervisorProxy: the container methods (reads that wrap, gated writes that report) and pickling.
#include "proxy/proxy_py.hpp"

#include "binding/bind.hpp"
#include "binding/call.hpp"
#include "binding/objects.hpp"
#include "zones/capabilities.hpp"

#include <array>

namespace zelvo::py {

namespace {

// ---- calls on the target ------------------------------------------------------------------------

// The result of a call whose ordinary failures (Exception subclasses) mean "no value": None then.
// Anything else (KeyboardInterrupt, SystemExit, an internal fault) still stops the operation.
Ref or_none_on_failure(PyObject* result) {
    Ref value = unless_ordinary_error(result);
    return value ? std::move(value) : Ref::none();
}

// view.get(key), the old value of a report; unreadable counts as None.
Ref old_value(PyObject* view, PyObject* key) { return or_none_on_failure(call_method_raw<"get">(view, key)); }

bool view_contains(PyObject* view, PyObject* key) {
    Ref result = call_method<"__contains__">(view, key);
    return bool_from_python(result.get());
}

bool is_pair(PyObject* value) { return PyTuple_Check(value) && PyTuple_Size(value) == 2; }

bool reports(const SupervisorProxy& proxy) { return proxy.overlay || proxy_transaction(proxy).has_value(); }

// A proxy may stand over another proxy, or over itself: every method that reaches the target
// counts against the recursion limit (and the stack's room).
constexpr const char* kThroughTarget = " while reaching a SupervisorProxy's target";

// A proxy given as a value stands for its target, so that no proxy is ever stored in the state.
Ref stored_value(PyObject* value) { return unwrap_supervisor_target(value); }

// ---- the gate of the mutating methods -----------------------------------------------------------

// What a mutating method needs: one bit of the proxy's own byte (not a lens), and how its refusal
// reads. The dict-style members also show the byte, so a refused caller sees what it holds.
struct Gate {
    const char* method;
    Capabilities bit;
    const char* bit_name;
    bool shows_lens;
};

constexpr Gate append_gate{"append", capability::APPEND, "APPEND", false};
constexpr Gate extend_gate{"extend", capability::APPEND, "APPEND", false};
constexpr Gate insert_gate{"insert", capability::APPEND, "APPEND", false};
constexpr Gate remove_gate{"remove", capability::DELETE, "DELETE", false};
constexpr Gate sort_gate{"sort", capability::UPDATE, "UPDATE", false};
constexpr Gate reverse_gate{"reverse", capability::UPDATE, "UPDATE", false};
constexpr Gate clear_gate{"clear", capability::DELETE, "DELETE", false};
constexpr Gate pop_gate{"pop", capability::DELETE, "DELETE", true};
constexpr Gate popitem_gate{"popitem", capability::DELETE, "DELETE", true};
constexpr Gate update_gate{"update", capability::UPDATE, "UPDATE", true};
constexpr Gate setdefault_gate{"setdefault", capability::UPDATE, "UPDATE", true};

void require_not_read_only(const SupervisorProxy& proxy) {
    if (proxy.read_only) raise(exc::PermissionError, "PURE process cannot write to '" + proxy.path + "'");
}

void require_capability(const SupervisorProxy& proxy, const Gate& gate) {
    if (proxy.capabilities & gate.bit) return;
    std::string text = std::string("Permission Denied: ") + gate.bit_name + " capability required for ." + gate.method +
                       "() at '" + proxy.path + "'";
    if (gate.shows_lens) text += ". (Current Lens: " + capability_bits(proxy.capabilities) + ")";
    raise(exc::PermissionError, std::move(text));
}

void require_write(const SupervisorProxy& proxy, const Gate& gate) {
    require_not_read_only(proxy);
    require_capability(proxy, gate);
}

// The list-style members change the target first, then report the whole target as the new value.
template <class Call>
void change_then_report(const Shared<SupervisorProxy>& self, const Gate& gate, Call&& call) {
    RecursionGuard guard(kThroughTarget);
    require_write(*self, gate);
    Ref target = proxy_write_target(*self);
    call(target.get());
    proxy_note_write(*self, target.get(), nullptr);
    report_write(*self, nullptr, Py_None, target.get());
}

// ---- reading methods ----------------------------------------------------------------------------

Ref get(const Shared<SupervisorProxy>& self, Ref key, Ref fallback) {
    RecursionGuard guard(kThroughTarget);
    Ref view = proxy_view(*self);
    Ref value = call_method<"get">(view.get(), key, fallback);
    return proxy_wrap_child(*self, self.object(), key.get(), value.get());
}

Ref keys(const Shared<SupervisorProxy>& self) {
    RecursionGuard guard(kThroughTarget);
    return call_method<"keys">(proxy_view(*self).get());
}

// Visits the (key, value) pairs of list(view.items()); elements that are not pairs are skipped.
template <class Visit>
void for_each_item_pair(PyObject* view, Visit&& visit) {
    Ref items = check(into_python<PySequence_List>(call_method<"items">(view).get()));
    for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
        Ref element = Ref::borrow(PyList_GetItem(items.get(), i));
        if (!is_pair(element.get())) continue;
        visit(PyTuple_GetItem(element.get(), 0), PyTuple_GetItem(element.get(), 1));
    }
}

// Read through items() rather than values(): each child's path then names its real key.
Ref values(const Shared<SupervisorProxy>& self) {
    RecursionGuard guard(kThroughTarget);
    Ref result = check(PyList_New(0));
    for_each_item_pair(proxy_view(*self).get(), [&](PyObject* key, PyObject* value) {
        Ref child = proxy_wrap_child(*self, self.object(), key, value);
        check_status(PyList_Append(result.get(), child.get()));
    });
    return result;
}

Ref items(const Shared<SupervisorProxy>& self) {
    RecursionGuard guard(kThroughTarget);
    Ref result = check(PyList_New(0));
    for_each_item_pair(proxy_view(*self).get(), [&](PyObject* key, PyObject* value) {
        Ref child = proxy_wrap_child(*self, self.object(), key, value);
        Ref pair = check(PyTuple_Pack(2, key, child.get()));
        check_status(PyList_Append(result.get(), pair.get()));
    });
    return result;
}

// ---- list-style mutating methods ----------------------------------------------------------------

void append(const Shared<SupervisorProxy>& self, Ref item) {
    Ref stored = stored_value(item.get());
    change_then_report(self, append_gate, [&](PyObject* target) { call_method<"append">(target, stored); });
}

void extend(const Shared<SupervisorProxy>& self, Ref iterable) {
    // Elements that are proxies stand for their targets too.
    Ref elements = check(into_python<PySequence_List>(stored_value(iterable.get()).get()));
    for (Py_ssize_t i = 0; i < PyList_Size(elements.get()); ++i) {
        Ref stored = stored_value(PyList_GetItem(elements.get(), i));
        list_store(elements.get(), i, std::move(stored));
    }
    change_then_report(self, extend_gate, [&](PyObject* target) { call_method<"extend">(target, elements); });
}

void insert(const Shared<SupervisorProxy>& self, Ref index, Ref item) {
    Ref stored = stored_value(item.get());
    change_then_report(self, insert_gate, [&](PyObject* target) { call_method<"insert">(target, index, stored); });
}

void remove(const Shared<SupervisorProxy>& self, Ref value) {
    change_then_report(self, remove_gate, [&](PyObject* target) { call_method<"remove">(target, value); });
}

void sort(const Shared<SupervisorProxy>& self, std::optional<Dict> kwargs) {
    change_then_report(self, sort_gate, [&](PyObject* target) {
        Ref sort_method = check(into_python<PyObject_GetAttr>(target, interned<"sort">()));
        Ref no_arguments = check(PyTuple_New(0));
        check(into_python<PyObject_Call>(sort_method.get(), no_arguments.get(), kwargs ? kwargs->get() : nullptr));
    });
}

void reverse(const Shared<SupervisorProxy>& self) {
    change_then_report(self, reverse_gate, [](PyObject* target) { call_method<"reverse">(target); });
}

void clear(const Shared<SupervisorProxy>& self) {
    change_then_report(self, clear_gate, [](PyObject* target) { call_method<"clear">(target); });
}

// ---- dict-style mutating methods: the report comes before the change ---------------------------

// A list pops by index (the last one when none is given) and reports the whole list; anything
// else pops by key, never raising KeyError, and reports only a key that was there.
Ref pop(const Shared<SupervisorProxy>& self, std::optional<Ref> key_or_index, Ref fallback) {
    RecursionGuard guard(kThroughTarget);
    require_write(*self, pop_gate);
    Ref view = proxy_view(*self);
    if (PyList_Check(view.get())) {
        report_write(*self, nullptr, Py_None, view.get());
        Ref index = key_or_index ? std::move(*key_or_index) : to_ref(-1);
        Ref target = proxy_write_target(*self);
        Ref popped = call_method<"pop">(target.get(), index);
        proxy_note_write(*self, target.get(), nullptr);
        return popped;
    }
    if (!key_or_index) raise(exc::TypeError, "pop() expected at least 1 argument, got 0");
    PyObject* key = key_or_index->get();
    if (reports(*self) && view_contains(view.get(), key)) report_write(*self, key, old_value(view.get(), key).get(), Py_None);
    Ref target = proxy_write_target(*self);
    Ref popped = call_method<"pop">(target.get(), key, fallback);
    proxy_note_write(*self, target.get(), key);
    return popped;
}

Ref popitem(const Shared<SupervisorProxy>& self) {
    RecursionGuard guard(kThroughTarget);
    require_write(*self, popitem_gate);
    Ref target = proxy_write_target(*self);
    Ref pair = call_method<"popitem">(target.get());
    if (is_pair(pair.get())) {
        PyObject* key = PyTuple_GetItem(pair.get(), 0);
        proxy_note_write(*self, target.get(), key);
        if (reports(*self)) report_write(*self, key, PyTuple_GetItem(pair.get(), 1), Py_None);
    }
    return pair;
}

// dict(other, **kwargs), leaving out what is absent; a later pair of `other` wins over an earlier.
// Values that are proxies stand for their targets.
Ref merged_arguments(const std::optional<Ref>& other, const std::optional<Dict>& kwargs) {
    Ref positional = other ? check(PyTuple_Pack(1, other->get())) : check(PyTuple_New(0));
    Ref merged = check(into_python<PyObject_Call>(reinterpret_cast<PyObject*>(&PyDict_Type), positional.get(),
                                                  kwargs ? kwargs->get() : nullptr));
    Ref keys = check(PyDict_Keys(merged.get()));
    for (Py_ssize_t i = 0; i < PyList_Size(keys.get()); ++i) {
        PyObject* key = PyList_GetItem(keys.get(), i);
        Ref value = dict_get(merged.get(), key);
        if (value) dict_store(merged.get(), key, stored_value(value.get()).get());
    }
    return merged;
}

// The merge comes before the capability test, so an argument dict() refuses fails as dict() says.
void update(const Shared<SupervisorProxy>& self, std::optional<Ref> other, std::optional<Dict> kwargs) {
    RecursionGuard guard(kThroughTarget);
    require_not_read_only(*self);
    Ref merged = merged_arguments(other, kwargs);
    require_capability(*self, update_gate);
    if (reports(*self)) {
        Ref view = proxy_view(*self);
        // `merged` is ours alone, so nothing the reports run can change it under the walk.
        for_each_item(merged.get(),
                      [&](PyObject* key, PyObject* value) { report_write(*self, key, old_value(view.get(), key).get(), value); });
    }
    Ref target = proxy_write_target(*self);
    call_method<"update">(target.get(), merged);
    for_each_item(merged.get(), [&](PyObject* key, PyObject*) { proxy_note_write(*self, target.get(), key); });
}

Ref setdefault(const Shared<SupervisorProxy>& self, Ref key, Ref fallback) {
    RecursionGuard guard(kThroughTarget);
    require_write(*self, setdefault_gate);
    Ref view = proxy_view(*self);
    Ref stored = stored_value(fallback.get());
    bool absent = !view_contains(view.get(), key.get());
    if (absent && reports(*self)) report_write(*self, key.get(), Py_None, stored.get());
    Ref result;
    if (absent) {
        Ref target = proxy_write_target(*self);
        result = call_method<"setdefault">(target.get(), key, stored);
        proxy_note_write(*self, target.get(), key.get());
    } else {
        result = call_method<"setdefault">(view.get(), key, stored);
    }
    return proxy_wrap_child(*self, self.object(), key.get(), result.get());
}

// ---- pickling -----------------------------------------------------------------------------------

Ref to_dict(const Shared<SupervisorProxy>& self) { return proxy_to_dict(*self); }

// has_transaction is left out on purpose: a restored proxy never writes into a transaction.
Ref get_state(const Shared<SupervisorProxy>& self) {
    Ref target = proxy_view(*self);
    Ref path = to_ref(self->path);
    Ref read_only = to_ref(self->read_only);
    Ref is_shadow = to_ref(self->is_shadow);
    Ref capabilities = to_ref(self->capabilities);
    return check(PyTuple_Pack(5, target.get(), path.get(), read_only.get(), is_shadow.get(), capabilities.get()));
}

// A read-only proxy over None, which __setstate__ then fills.
Ref get_newargs(const Shared<SupervisorProxy>&) {
    Ref empty = to_ref(std::string_view());
    Ref capabilities = to_ref(capability::DEFAULT);
    return check(PyTuple_Pack(6, Py_None, empty.get(), Py_True, Py_None, Py_False, capabilities.get()));
}

struct RestoredFields {
    Ref target;
    std::string path;
    bool read_only = false;
    bool is_shadow = false;
    Capabilities capabilities = capability::DEFAULT;
};

// Every element is checked before any field changes, so a refused state leaves the proxy whole.
RestoredFields read_state(PyObject* state) {
    Py_ssize_t size = PyTuple_Size(state);
    if (size < 3) raise(exc::IndexError, "tuple index out of range");
    RestoredFields fields;
    fields.target = Ref::borrow(PyTuple_GetItem(state, 0));
    fields.path = Converter<std::string>::from(PyTuple_GetItem(state, 1));
    fields.read_only = Converter<bool>::from(PyTuple_GetItem(state, 2));
    if (size >= 4) fields.is_shadow = Converter<bool>::from(PyTuple_GetItem(state, 3));
    if (size >= 5) fields.capabilities = Converter<Capabilities>::from(PyTuple_GetItem(state, 4));
    return fields;
}

void set_state(const Exclusive<SupervisorProxy>& self, Tuple state) {
    RestoredFields fields = read_state(state.get());
    SupervisorProxy& proxy = *self;
    std::swap(proxy.target, fields.target);  // the old target goes with `fields`
    proxy.path = std::move(fields.path);
    proxy.read_only = fields.read_only;
    proxy.is_shadow = fields.is_shadow;
    proxy.capabilities = fields.capabilities;
    proxy.has_transaction = false;
    proxy.zone = resolve_zone(proxy.path);
    // A restored proxy stands over its target alone: no transaction, no process's view.
    Ref displaced_transaction = std::exchange(proxy.transaction, Ref());
    std::optional<OverlayLink> displaced_link = std::exchange(proxy.overlay, std::nullopt);
}

// The attribute exists when its lookup succeeds; AttributeError means absent, anything else fails.
std::optional<Ref> optional_attribute(PyObject* object, PyObject* name) {
    PyObject* found = nullptr;
    if (check_status(into_python<PyObject_GetOptionalAttr>(object, name, &found)) == 0) return std::nullopt;
    return Ref::steal(found);
}

// ---- the small methods ---------------------------------------------------------------------------

void set_capabilities(const Exclusive<SupervisorProxy>& self, std::uint8_t caps) { self->capabilities = caps; }
bool is_proxy(const Shared<SupervisorProxy>&) { return true; }
std::string path(const Shared<SupervisorProxy>& self) { return self->path; }

Ref wrap_result(const Shared<SupervisorProxy>& self, std::string key_or_path, Ref value) {
    Ref key = to_ref(key_or_path);
    return proxy_wrap_child(*self, self.object(), key.get(), value.get());
}

}  // namespace

Ref proxy_to_dict(const SupervisorProxy& proxy) {
    RecursionGuard guard(" while converting a SupervisorProxy to a dict");
    const Ref target = proxy_view(proxy);  // held: the converters below run the target's own code
    for (PyObject* name : {interned<"model_dump">(), interned<"dict">(), interned<"to_dict">()})
        if (std::optional<Ref> convert = optional_attribute(target.get(), name))
            return check(into_python<PyObject_CallNoArgs>(convert->get()));
    if (PyDict_Check(target.get())) return call_method<"copy">(target.get());
    raise(exc::AttributeError, "Wrapped object has no to_dict/model_dump");
}

constinit MethodEntry supervisor_proxy_methods[] = {
    method<"_set_capabilities", "(caps)", &set_capabilities>(),
    method<"is_proxy", "()", &is_proxy,
           "Helper for users confused by type checks\n\"isinstance(proxy, dict)\" fails, so we provide this hint.">(),
    method<"_wrap_result", "(key_or_path, val)", &wrap_result>(),
    method<"path", "()", &path>(),
    method<"append", "(item)", &append>(),
    method<"extend", "(iterable)", &extend>(),
    method<"insert", "(index, item)", &insert>(),
    method<"remove", "(value)", &remove>(),
    method<"sort", "(kwargs=None)", &sort>(),
    method<"reverse", "()", &reverse>(),
    method<"clear", "()", &clear>(),
    method<"get", "(key, default=None)", &get>(),
    method<"keys", "()", &keys>(),
    method<"values", "()", &values>(),
    method<"items", "()", &items>(),
    method<"update", "(other=None, kwargs=None)", &update>(),
    method<"pop", "(key_or_index=None, default=None)", &pop>(),
    method<"popitem", "()", &popitem>(),
    method<"setdefault", "(key, default=None)", &setdefault>(),
    method<"to_dict", "()", &to_dict, "Conversion to dict (Delegates to target or returns None)">(),
    method<"__getstate__", "()", &get_state>(),
    method<"__setstate__", "(state)", &set_state>(),
    method<"__getnewargs__", "()", &get_newargs>(),

    {},
};

}  // namespace zelvo::py
