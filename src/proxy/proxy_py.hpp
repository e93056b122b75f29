// SupervisorProxy: a capability-checked view of one object at one path of the state tree.
#pragma once

#include "binding/instance.hpp"
#include "engine/overlay_py.hpp"
#include "paths/path.hpp"
#include "zones/capabilities.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelvo::py {

struct SupervisorProxy {
    static constexpr ClassId class_id = ClassId::SupervisorProxy;

    std::string path;
    // The object checked reads and writes reach. For a proxy of a process's view it is the
    // original the state holds; proxy_view() gives what the process sees there.
    Ref target;
    bool read_only = false;
    bool has_transaction = false;  // a transaction was given or found when the proxy was made
    bool is_shadow = false;        // the target is (inside) a shadow copy of the transaction
    std::uint8_t capabilities = capability::DEFAULT;
    // The transaction the proxy was made with, inherited by its children: writes are reported
    // there, whatever the caller's current transaction is. Null: the current one at each use.
    Ref transaction;
    // Set on the proxies of a process's view (ProcessContext.domain and global in a
    // transaction, and their children): reads see the overlay's copies, writes make them.
    std::optional<OverlayLink> overlay;
    // The zone the proxy stands in, decided when it was made: from the path's text for a path
    // that a caller gives (classified()), by child_zone for a child, whose path text could not
    // tell (a key holding path characters is quoted there). Every maker sets it.
    Zone zone = Zone::Data;

    // Whether freeing the record frees another proxy or guard with it (see dealloc).
    bool releases_a_chain() const noexcept;
};

// Whether `held` is the last reference to a proxy or a guard: freeing it frees what that one holds.
bool last_reference_to_a_link(PyObject* held) noexcept;

// The record with its zone read from its path's text.
SupervisorProxy classified(SupervisorProxy record);

// What reads through the proxy see: the overlay's copy of the target, or the target itself.
Ref proxy_view(const SupervisorProxy& proxy);
// What a write through the proxy goes into: the overlay's writable copy, or the target itself
// (also for heavy-zone paths, whose values are never copied).
Ref proxy_write_target(const SupervisorProxy& proxy, bool handed_out = false);
// Records that a write reached `written` (what proxy_write_target gave) at `key` (null: the
// whole container), so that the commit takes it.
void proxy_note_write(const SupervisorProxy& proxy, PyObject* written, PyObject* key);
// The transaction writes through the proxy report to: its own, else the caller's current one.
std::optional<Ref> proxy_transaction(const SupervisorProxy& proxy);

// ---- building proxies -----------------------------------------------------------------------

// A new proxy object; a given transaction is put in the caller's slot, and the proxy only
// remembers that it had one.
Ref supervisor_proxy_new(Ref target, std::string path, bool read_only, PyObject* transaction, bool is_shadow,
                         std::uint8_t capabilities);
// What a container method hands out for `value` read under `key` from `proxy` (the proxy object
// `self`): a child proxy over the transaction's shadow for dicts and objects (parent's
// capabilities unchanged), the shadow list itself for lists (a read-only proxy wraps lists too,
// so nothing it hands out can write), anything else unchanged.
Ref proxy_wrap_child(const SupervisorProxy& proxy, PyObject* self, PyObject* key, PyObject* value);
// str(key) as UTF-8.
std::string key_text_of(PyObject* key);

// Reports a write to the proxy's transaction (proxy_transaction), if any: tx.log_delta(path, old,
// new), at the child path under `key` in dot form, or at the proxy's own path for a null key.
// Ordinary exceptions of the lookup and of the call are discarded; others (KeyboardInterrupt,
// SystemExit, internal faults) propagate, so the write is not made.
void report_write(const SupervisorProxy& proxy, PyObject* key, PyObject* old_value, PyObject* new_value);

// ---- the method table and conversion (defined in proxy_methods_py.cpp) -------------------------
// The method table: the core methods, the container methods, then pickling.
extern MethodEntry supervisor_proxy_methods[];
// The target converted to a plain dict, as to_dict and the __dict__ getter give it.
Ref proxy_to_dict(const SupervisorProxy& proxy);

}  // namespace zelvo::py
