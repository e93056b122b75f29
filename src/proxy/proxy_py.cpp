// SupervisorProxy: construction, checked reads with child proxies, checked writes, small slots.
#include "proxy/proxy_py.hpp"

#include "base/diagnostics.hpp"
#include "binding/bind.hpp"
#include "binding/call.hpp"
#include "binding/objects.hpp"
#include "engine/current_tx_py.hpp"
#include "engine/transaction_py.hpp"
#include "paths/path.hpp"
#include "zones/capabilities.hpp"
#include "zones/zones.hpp"

#include <algorithm>

namespace zelvo::py {

// ---- paths and texts ----------------------------------------------------------------------------

std::string key_text_of(PyObject* key) {
    if (PyUnicode_CheckExact(key)) return std::string(utf8_view(key));  // its own str(), without a call
    Ref text = check(into_python<PyObject_Str>(key));
    return std::string(utf8_view(text.get()));
}

SupervisorProxy classified(SupervisorProxy record) {
    record.zone = resolve_zone(record.path);
    return record;
}

bool last_reference_to_a_link(PyObject* held) noexcept {
    return held && Py_REFCNT(held) == 1 &&
           (is_instance_of_built(held, ClassId::SupervisorProxy) || is_instance_of_built(held, ClassId::ContextGuard));
}

bool SupervisorProxy::releases_a_chain() const noexcept {
    return last_reference_to_a_link(target.get()) || (overlay && last_reference_to_a_link(overlay->parent.get()));
}

// ---- the view and the transaction ---------------------------------------------------------------

namespace {

// The way from the state entry down to `proxy`, one step a proxy, walked without recursion so
// that a deep chain costs no stack.
std::vector<OverlayStep> overlay_chain(const SupervisorProxy& proxy) {
    std::vector<OverlayStep> chain{{proxy.target, proxy.overlay->key, proxy.overlay->by_attribute}};
    for (Ref parent = proxy.overlay->parent; parent;) {
        Shared<SupervisorProxy> above = Shared<SupervisorProxy>::held(parent.get());
        chain.push_back({above->target, above->overlay->key, above->overlay->by_attribute});
        parent = above->overlay->parent;
    }
    std::reverse(chain.begin(), chain.end());
    return chain;
}

}  // namespace

Ref proxy_view(const SupervisorProxy& proxy) {
    if (!proxy.overlay) return proxy.target;
    return overlay_view(*proxy.overlay->overlay, proxy.target.get());
}

Ref proxy_write_target(const SupervisorProxy& proxy, bool handed_out) {
    if (!proxy.overlay || proxy.zone == Zone::Heavy) return proxy_view(proxy);
    Overlay& overlay = *proxy.overlay->overlay;
    if (!handed_out)
        if (Ref copy = overlay_live_copy(overlay, proxy.target.get())) return copy;  // no chain to walk
    return overlay_writable(overlay, overlay_chain(proxy), proxy.path, handed_out);
}

void proxy_note_write(const SupervisorProxy& proxy, PyObject* written, PyObject* key) {
    if (proxy.overlay) overlay_note_write(*proxy.overlay->overlay, written, key);
}

std::optional<Ref> proxy_transaction(const SupervisorProxy& proxy) {
    if (proxy.transaction) return proxy.transaction;
    return current_transaction();
}

// ---- building proxies ---------------------------------------------------------------------------

Ref supervisor_proxy_new(Ref target, std::string path, bool read_only, PyObject* transaction, bool is_shadow,
                         std::uint8_t capabilities) {
    if (transaction) set_current_tx_slot(transaction);
    return create(classified(SupervisorProxy{.path = std::move(path),
                                             .target = std::move(target),
                                             .read_only = read_only,
                                             .has_transaction = transaction != nullptr,
                                             .is_shadow = is_shadow,
                                             .capabilities = capabilities}));
}

namespace {

// Dicts, lists and objects with a __dict__ come back wrapped; a __dict__ lookup that fails with
// anything but AttributeError propagates.
bool has_instance_dict(PyObject* value) {
    PyObject* found = nullptr;
    int status = check_status(into_python<PyObject_GetOptionalAttr>(value, interned<"__dict__">(), &found));
    Ref::steal(found);  // released at once: only its presence counts
    return status > 0;
}

bool is_wrapped_kind(PyObject* value) {
    if (is_plain_scalar(value)) return false;
    return PyDict_Check(value) || PyList_Check(value) || has_instance_dict(value);
}

// tx.get_shadow(value, path); null with the error set when it fails. Our own Transaction (which
// has no subclasses) is reached directly, without a path object or a method call, and is told
// the zone the proxy decided for the path (another transaction reads the path's text).
Ref try_shadow(PyObject* tx, PyObject* value, const std::string& path, Zone zone) {
    if (is_instance<Transaction>(tx)) {
        try {
            return get_shadow(*Shared<Transaction>::held(tx), value, path, zone);
        } catch (Error& error) {
            std::move(error).restore();
            return {};
        }
    }
    Ref path_text = to_ref(path);
    return Ref::steal(call_method_raw<"get_shadow">(tx, value, path_text));
}

struct ChildTarget {
    Ref target;
    bool is_shadow;
};

// The child's target: the transaction's shadow unless the parent already stands inside one.
// `swallow_shadow_errors`: a failing get_shadow (with an ordinary error) leaves the value itself.
ChildTarget child_target(const SupervisorProxy& parent, PyObject* tx, PyObject* value, const std::string& path, Zone zone,
                         bool swallow_shadow_errors) {
    if (!tx) return {Ref::borrow(value), parent.is_shadow};
    if (parent.is_shadow) return {Ref::borrow(value), true};
    Ref shadow = try_shadow(tx, value, path, zone);
    if (shadow) return {std::move(shadow), true};
    if (!swallow_shadow_errors) throw_fetched();
    discard_ordinary_error();
    return {Ref::borrow(value), false};
}

// A child of a proxy of a process's view: it stands for the original behind `value`, and finds
// the overlay's copy of it, as every other read path does.
Ref overlay_child(const SupervisorProxy& parent, PyObject* self, PyObject* key, bool by_attribute, PyObject* value,
                  std::string path, std::uint8_t capabilities, Zone zone) {
    const OverlayLink& link = *parent.overlay;
    return create(SupervisorProxy{
        .path = std::move(path),
        .target = overlay_original_of(*link.overlay, value),
        .read_only = parent.read_only,
        .has_transaction = true,
        .is_shadow = true,
        .capabilities = capabilities,
        .transaction = parent.transaction,
        .overlay =
            OverlayLink{
                .overlay = link.overlay, .parent = Ref::borrow(self), .key = Ref::borrow(key), .by_attribute = by_attribute},
        .zone = zone,
    });
}

// A child over the transaction's shadow of `value` (or `value` itself without a transaction).
Ref shadow_child(const SupervisorProxy& parent, PyObject* value, std::string path, std::uint8_t capabilities,
                 bool swallow_shadow_errors, Zone zone) {
    bool in_slot = false;
    std::optional<Ref> tx = parent.transaction ? parent.transaction : current_transaction(&in_slot);
    PyObject* found = tx ? tx->get() : nullptr;
    ChildTarget child = child_target(parent, found, value, path, zone, swallow_shadow_errors);
    if (found && !in_slot) set_current_tx_slot(found);
    return create(SupervisorProxy{.path = std::move(path),
                                  .target = std::move(child.target),
                                  .read_only = parent.read_only,
                                  .has_transaction = found != nullptr,
                                  .is_shadow = child.is_shadow,
                                  .capabilities = capabilities,
                                  .transaction = parent.transaction,
                                  .zone = zone});
}

// What an item or attribute read hands out for `value` read under `key`: a child proxy for
// dicts, lists and objects with a __dict__ (its byte from the parent's and `place`, the child
// path's classification), anything else unchanged. `swallow_shadow_errors`: a failing get_shadow
// leaves the value itself as the child's target (attribute reads) instead of raising (item reads).
Ref read_child(const SupervisorProxy& proxy, PyObject* self, PyObject* key, bool by_attribute, Ref value, std::string path,
               bool swallow_shadow_errors, PathAccess place) {
    if (!is_wrapped_kind(value.get())) return value;
    std::uint8_t capabilities = child_capabilities_of(proxy.capabilities, place);
    if (proxy.overlay)
        return overlay_child(proxy, self, key, by_attribute, value.get(), std::move(path), capabilities, place.zone);
    return shadow_child(proxy, value.get(), std::move(path), capabilities, swallow_shadow_errors, place.zone);
}

}  // namespace

Ref proxy_wrap_child(const SupervisorProxy& proxy, PyObject* self, PyObject* key, PyObject* value) {
    bool is_list = PyList_Check(value);
    if (!is_list && !PyDict_Check(value) && !has_instance_dict(value)) return Ref::borrow(value);
    const std::string key_text = key_text_of(key);
    std::string path = attribute_child_path(proxy.path, key_text);
    const Zone zone = child_zone(proxy.zone, key_text);
    if (proxy.overlay) {
        if (!is_list || proxy.read_only)
            return overlay_child(proxy, self, key, false, value, std::move(path), proxy.capabilities, zone);
        // A list is handed out as it is, so it must be the process's own copy: the overlay's,
        // which every other read path finds too.
        Ref child = overlay_child(proxy, self, key, false, value, path, proxy.capabilities, zone);
        return proxy_write_target(*Shared<SupervisorProxy>::held(child.get()), true);
    }
    if (is_list && !proxy.read_only) {
        std::optional<Ref> tx = proxy_transaction(proxy);
        if (!tx) return Ref::borrow(value);
        Ref shadow = try_shadow(tx->get(), value, path, zone);
        if (shadow) return shadow;
        discard_ordinary_error();
        return Ref::borrow(value);
    }
    return shadow_child(proxy, value, std::move(path), proxy.capabilities, true, zone);
}

// ---- reporting writes ---------------------------------------------------------------------------

namespace {

enum class Diagnostics { silent, printed };

// None stands for an absent value, as the arguments of Transaction.log_delta take it.
Ref none_as_absent(PyObject* value) { return value == Py_None ? Ref() : Ref::borrow(value); }

void report(const SupervisorProxy& proxy, std::string_view path, Zone zone, PyObject* old_value, PyObject* new_value,
            Diagnostics diagnostics) {
    PyObject* old_or_none = old_value ? old_value : Py_None;
    if (proxy.overlay) {
        // The overlay's own transaction: the entry is listed, the overlay commits the write.
        log_view_write(proxy.transaction.get(), std::string(path), Ref::borrow(old_or_none), Ref::borrow(new_value));
        return;
    }
    std::optional<Ref> tx = proxy_transaction(proxy);
    if (!tx) return;
    // An ordinary failure is shown (when asked) and the write goes on; any other stops it.
    const auto fail = [&](const char* line) {
        Error error = Error::fetch();
        if (!error.is_ordinary()) throw std::move(error);
        if (diagnostics == Diagnostics::silent) return;
        write_to_stderr(line);
        into_python<PyErr_DisplayException>(std::move(error).exception().get());
    };
    // Our own Transaction (which has no subclasses) is told the zone the proxy decided for the
    // path, which its commit needs to route the write; another transaction reads the path's text.
    if (is_instance<Transaction>(tx->get())) {
        try {
            log_delta(*Shared<Transaction>::held(tx->get()), std::string(path), none_as_absent(old_or_none),
                      none_as_absent(new_value), zone);
        } catch (Error& error) {
            std::move(error).restore();
            fail("ERROR: log_delta failed!\n");
        }
        return;
    }
    Ref log_delta = Ref::steal(into_python<PyObject_GetAttr>(tx->get(), interned<"log_delta">()));
    if (!log_delta) return fail("ERROR: Transaction object missing log_delta!\n");
    Ref path_text = to_ref(path);
    if (!Ref::steal(call_raw(log_delta.get(), path_text, old_or_none, new_value))) fail("ERROR: log_delta failed!\n");
}

}  // namespace

void report_write(const SupervisorProxy& proxy, PyObject* key, PyObject* old_value, PyObject* new_value) {
    if (!key) return report(proxy, proxy.path, proxy.zone, old_value, new_value, Diagnostics::silent);
    const std::string key_text = key_text_of(key);
    report(proxy, attribute_child_path(proxy.path, key_text), child_zone(proxy.zone, key_text), old_value, new_value,
           Diagnostics::silent);
}

namespace {

// ---- constructor, reads -------------------------------------------------------------------------

Ref construct(PyTypeObject* type, Ref target, std::string path, bool read_only, std::optional<Ref> transaction, bool is_shadow,
              std::uint8_t capabilities) {
    if (transaction) set_current_tx_slot(transaction->get());
    Ref held = transaction ? *transaction : Ref();
    return create_of_type(classified(SupervisorProxy{.path = std::move(path),
                                                     .target = std::move(target),
                                                     .read_only = read_only,
                                                     .has_transaction = bool(held),
                                                     .is_shadow = is_shadow,
                                                     .capabilities = capabilities,
                                                     .transaction = std::move(held)}),
                          type);
}

// A proxy may stand over another proxy (or, through __setstate__, over itself): every read and
// write that reaches the target counts against the interpreter's recursion limit.
constexpr const char* kThroughTarget = " while reaching a SupervisorProxy's target";

// A key's text as the path writers see it: a str key is its own text, any other its str().
struct KeyText {
    explicit KeyText(PyObject* key) {
        if (!PyUnicode_CheckExact(key)) holder = check(into_python<PyObject_Str>(key));
        view = utf8_view(holder ? holder.get() : key);
    }
    Ref holder;
    std::string_view view;
};

// How the child under `key_text` is classified: its zone by the proxy's and the key's own text
// (child_zone, never the child path's text), its source byte by the override registered for the
// child path, else by the zone's mask. `path` is the child path, or empty while it is not written
// yet: `write_path` writes it only when an override may apply, so that a scalar read without
// overrides never builds it. (A child path is never empty: an empty key is written quoted.)
template <class WritePath>
PathAccess child_access(const SupervisorProxy& proxy, std::string_view key_text, std::string& path, WritePath&& write_path) {
    const Zone zone = child_zone(proxy.zone, key_text);
    const Capabilities mask = zone_capability_mask(zone);
    const PhysicsOverrideTable& overrides = physics_override_table();
    if (overrides.empty()) return {zone, mask};
    if (path.empty()) path = write_path();
    return {zone, overrides.lookup(path).value_or(mask)};
}

Ref get_item(const Shared<SupervisorProxy>& self, PyObject* key) {
    const KeyText text(key);
    const auto write_path = [&] { return item_child_path(self->path, text.view, PyUnicode_Check(key) != 0); };
    std::string path;
    const PathAccess place = child_access(*self, text.view, path, write_path);
    if (!read_permitted_for(self->capabilities, place)) return Ref::none();
    Ref view = proxy_view(*self);
    Ref value;
    {
        const AccessGuard guard(view.get(), kThroughTarget);
        value = check(into_python<PyObject_GetItem>(view.get(), key));
    }
    if (!is_wrapped_kind(value.get())) return value;
    if (path.empty()) path = write_path();
    return read_child(*self, self.object(), key, false, std::move(value), std::move(path), false, place);
}

[[noreturn]] void throw_missing_attribute(const SupervisorProxy& proxy, PyObject* view, std::string_view name) {
    std::string text(name);
    if (PyDict_Check(view))
        raise(exc::AttributeError, "'SupervisorProxy[dict]' object has no attribute '" + text + "'. (Hint: Key '" + text +
                                       "' missing in wrapped dict at path '" + proxy.path + "')");
    raise(exc::AttributeError,
          "'SupervisorProxy[" + type_name(view) + "]' object has no attribute '" + text + "'. (Path: '" + proxy.path + "')");
}

Ref get_attribute(const Shared<SupervisorProxy>& self, PyObject* name) {
    if (PyUnicode_Check(name) && PyUnicode_EqualToUTF8(name, "__dict__")) return check(PyDict_New());
    if (Ref found = generic_attribute_of_dictless(self.object(), name)) return found;
    std::string_view text = utf8_view(name);
    if (text.starts_with("_"))
        raise(exc::AttributeError, "'SupervisorProxy' object has no attribute '" + std::string(text) + "'");
    const auto write_path = [&] { return attribute_child_path(self->path, text); };
    std::string path;
    const PathAccess place = child_access(*self, text, path, write_path);
    if (!read_permitted_for(self->capabilities, place)) return Ref::none();
    Ref view = proxy_view(*self);
    Ref value;
    bool by_attribute = true;
    {
        const AccessGuard guard(view.get(), kThroughTarget);
        // An exact dict has no attribute of its own but its type's: a key is read as an item
        // straight away, without an AttributeError made and dropped first.
        if (!PyDict_CheckExact(view.get()) || Ref(generic_attribute_of_dictless(view.get(), name)))
            value = unless_ordinary_error(into_python<PyObject_GetAttr>(view.get(), name));
        if (!value && PyDict_Check(view.get())) {
            value = unless_ordinary_error(into_python<PyObject_GetItem>(view.get(), name));
            by_attribute = false;
        }
    }
    if (!value) throw_missing_attribute(*self, view.get(), text);
    if (!is_wrapped_kind(value.get())) return value;
    if (path.empty()) path = write_path();
    return read_child(*self, self.object(), name, by_attribute, std::move(value), std::move(path), true, place);
}

// ---- writes -------------------------------------------------------------------------------------

[[noreturn]] void refuse(std::string text) { raise(exc::PermissionError, std::move(text)); }

// The value the target held before a write, for the report; unreadable (an ordinary error)
// counts as absent.
Ref old_item(PyObject* view, PyObject* key) {
    if (PyDict_CheckExact(view)) {
        PyObject* found = nullptr;
        if (into_python<PyDict_GetItemRef>(view, key, &found) < 0) discard_ordinary_error();  // an unhashable key
        return Ref::steal(found);
    }
    return unless_ordinary_error(call_method_raw<"get">(view, key));
}

// The common write of a process: into the dict the overlay copied already. Nothing reads the
// old value of a write the overlay commits, so none is looked up. False: not that case.
// `path` is taken only then.
bool write_into_live_dict(const SupervisorProxy& proxy, std::string& path, PyObject* key, PyObject* stored) {
    if (!proxy.overlay || proxy.zone == Zone::Heavy) return false;
    OverlayEntry* live = overlay_live_entry(*proxy.overlay->overlay, proxy.target.get());
    if (!live || !PyDict_CheckExact(live->current.get())) return false;
    Ref copy = live->current;
    log_view_write(proxy.transaction.get(), std::move(path), Ref(), Ref::borrow(stored));
    dict_store(copy.get(), key, stored);
    overlay_note_write_at(*live, key);
    return true;
}

void set_item(const Shared<SupervisorProxy>& self, PyObject* key, PyObject* value) {
    if (!value) raise(exc::NotImplementedError, "can't delete item");
    if (self->read_only) refuse("PURE process cannot write");
    const KeyText text(key);
    const auto write_path = [&] { return item_child_path(self->path, text.view, PyUnicode_Check(key) != 0); };
    std::string path = write_path();
    const PathAccess place = child_access(*self, text.view, path, write_path);
    std::uint8_t in_force = lens_of(self->capabilities, place);
    if (!(in_force & capability::UPDATE))
        refuse("Permission Denied: UPDATE capability required for item assignment at '" + path +
               "'. (Current Lens: " + capability_bits(in_force) + ")");
    if (!self->has_transaction) refuse("Supervisor blocked mutation to path '" + path + "': No active transaction found.");
    Ref stored = unwrap_supervisor_target(value);  // a proxy stands for its target
    if (write_into_live_dict(*self, path, key, stored.get())) return;
    Ref view = proxy_view(*self);
    const AccessGuard guard(view.get(), kThroughTarget);
    Ref old = old_item(view.get(), key);
    report(*self, path, place.zone, old.get(), stored.get(), Diagnostics::silent);
    Ref target = proxy_write_target(*self);
    check_status(into_python<PyObject_SetItem>(target.get(), key, stored.get()));
    proxy_note_write(*self, target.get(), key);
}

void set_attribute(const Shared<SupervisorProxy>& self, PyObject* name, PyObject* value) {
    if (!value) raise(exc::AttributeError, "can't delete attribute");
    if (!PyUnicode_Check(name)) throw_cannot_convert(name, "PyString");
    std::string text(utf8_view(name));
    if (self->read_only) refuse("PURE process cannot write to '" + self->path + "." + text + "'");
    const auto write_path = [&] { return attribute_child_path(self->path, text); };
    std::string path = write_path();
    const PathAccess place = child_access(*self, text, path, write_path);
    std::uint8_t in_force = lens_of(self->capabilities, place);
    if (!(in_force & capability::UPDATE))
        refuse("Permission Denied: UPDATE capability required for '" + path + "'. (Current Lens: " + capability_bits(in_force) +
               ")");
    if (!self->has_transaction)
        refuse("Supervisor blocked mutation to '" + self->path + "." + text +
               "': No active transaction found. State is Immutable outside processes.");
    Ref stored = unwrap_supervisor_target(value);
    Ref view = proxy_view(*self);
    const AccessGuard guard(view.get(), kThroughTarget);
    bool is_dict = PyDict_Check(view.get());
    if (self->overlay || proxy_transaction(*self)) {
        Ref old = is_dict ? old_item(view.get(), name) : unless_ordinary_error(into_python<PyObject_GetAttr>(view.get(), name));
        report(*self, path, place.zone, old.get(), stored.get(), Diagnostics::printed);
    }
    Ref target = proxy_write_target(*self);
    check_status(is_dict ? into_python<PyObject_SetItem>(target.get(), name, stored.get())
                         : into_python<PyObject_SetAttr>(target.get(), name, stored.get()));
    proxy_note_write(*self, target.get(), name);
}

// ---- small slots, getters and methods -----------------------------------------------------------

bool contains(const Shared<SupervisorProxy>& self, PyObject* key) {
    RecursionGuard guard(kThroughTarget);
    Ref view = proxy_view(*self);
    Ref result = call_method<"__contains__">(view.get(), key);
    return bool_from_python(result.get());
}

// A dict iterates over its keys; the elements of anything else are read as children, so that
// iterating reaches what every other read path reaches (and a read-only proxy hands out nothing
// that can write).
Ref iterate(const Shared<SupervisorProxy>& self) {
    RecursionGuard guard(kThroughTarget);
    Ref view = proxy_view(*self);
    if (PyDict_Check(view.get())) return check(into_python<PyObject_GetIter>(view.get()));
    if (!PyList_Check(view.get()) && !self->read_only) return check(into_python<PyObject_GetIter>(view.get()));
    Ref elements = check(into_python<PySequence_List>(view.get()));
    Ref children = check(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_Size(elements.get()); ++i) {
        Ref index = to_ref(i);
        Ref element = Ref::borrow(PyList_GetItem(elements.get(), i));
        const std::string index_text = std::to_string(i);
        const auto write_path = [&] { return item_child_path(self->path, index_text, false); };
        std::string path = write_path();
        const PathAccess place = child_access(*self, index_text, path, write_path);
        Ref child = read_child(*self, self.object(), index.get(), false, std::move(element), std::move(path), false, place);
        check_status(PyList_Append(children.get(), child.get()));
    }
    return check(into_python<PyObject_GetIter>(children.get()));
}

std::size_t length(const Shared<SupervisorProxy>& self) {
    RecursionGuard guard(kThroughTarget);
    Ref view = proxy_view(*self);
    Ref result = call_method<"__len__">(view.get());
    Py_ssize_t size = PyLong_AsSsize_t(result.get());
    if (size == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw_fetched();
        PyErr_Clear();  // known to be the conversion's OverflowError, which is raised bare
        raise_no_argument(exc::OverflowError);
    }
    if (size < 0) raise(exc::OverflowError, "can't convert negative int to unsigned");
    return std::size_t(size);
}

// == and != ask the target itself; a proxy that cannot be borrowed compares as NotImplemented.
Ref compare(const Object<SupervisorProxy>& self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) return Ref::borrow(Py_NotImplemented);
    RecursionGuard guard(kThroughTarget);
    Ref view;
    try {
        view = proxy_view(*self.borrow());
    } catch (Error&) {
        return Ref::borrow(Py_NotImplemented);
    }
    return op == Py_EQ ? call_method<"__eq__">(view.get(), other) : call_method<"__ne__">(view.get(), other);
}

std::string repr(const Shared<SupervisorProxy>& self) {
    return "<SupervisorProxy[" + type_name(proxy_view(*self).get()) + "] at path='" + self->path +
           "' cap=" + capability_bits(self->capabilities) + ">";
}

bool read_only(const Shared<SupervisorProxy>& self) { return self->read_only; }
Ref supervisor_target(const Shared<SupervisorProxy>& self) { return proxy_view(*self); }
Ref dict_view(const Shared<SupervisorProxy>& self) { return proxy_to_dict(*self); }
std::uint8_t capabilities(const Shared<SupervisorProxy>& self) { return self->capabilities; }

void store_capabilities(const Exclusive<SupervisorProxy>& self, PyObject* value) {
    if (!value) raise(exc::AttributeError, "can't delete attribute");
    self->capabilities = Converter<std::uint8_t>::from(value);
}

constinit PyGetSetDef getsets[] = {
    getter<"__dict__", &dict_view, "Expose internals as dict for Pydantic/Standard Library compatibility">(),
    getter<"read_only", &read_only>(),
    getter<"supervisor_target", &supervisor_target, "Get the underlying target (for internal use)">(),
    property<"capabilities", &capabilities, &store_capabilities, "[RFC-001] Capability Bitmask">(),
    {},
};

constinit const SlotEntry slots[] = {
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
    {},
};

}  // namespace

const ClassRecord supervisor_proxy_class = class_record<SupervisorProxy>(
    {.name = "SupervisorProxy",
     .module = "zelvo_core",
     .text_signature = "(target, path=..., read_only=False, transaction=None, is_shadow=False, capabilities=15)",
     .doc =
         "SupervisorProxy - The Gatekeeper for Python object access\n\nUnlike FrozenDict which returns copies, SupervisorProxy "
         "returns\n"
         "the original Python object while intercepting mutations.",
     .constructor = constructor<SupervisorProxy, &construct>(),
     .slots = slots,
     .methods = supervisor_proxy_methods,
     .getsets = getsets});

}  // namespace zelvo::py
