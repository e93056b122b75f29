// SupervisorProxy: a capability-checked view of one object at one path of the state tree.
#pragma once

#include "module/instance.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelvo::py {

struct SupervisorProxy {
    static constexpr ClassId class_id = ClassId::SupervisorProxy;

    std::string path;
    Ref target;
    bool read_only = false;
    bool has_transaction = false;  // a transaction was given or found; the proxy never holds it
    bool is_shadow = false;        // the target is (inside) a shadow copy of the transaction
    std::uint8_t capabilities = 15;
};

// ---- the current transaction ----------------------------------------------------------------
// The slot is a context variable of this module, so it is per thread and per asyncio task, and
// asyncio.to_thread workers see their caller's. Failing that, the host's zelvo.guards._current_tx
// is consulted (only if that module is already imported).

// The transaction active for the caller, or nothing. Never raises.
std::optional<Ref> current_transaction() noexcept;
void set_current_tx_slot(PyObject* tx);
// Empties the slot when it holds `tx` (a transaction ending).
void clear_current_tx_slot_if(PyObject* tx);
// Creates the context variable; called by the module body.
void make_current_tx_slot();

// ---- building proxies -----------------------------------------------------------------------

// A new proxy object; a given transaction is put in the caller's slot, and the proxy only
// remembers that it had one.
Ref supervisor_proxy_new(Ref target, std::string path, bool read_only, PyObject* transaction, bool is_shadow,
                         std::uint8_t capabilities);
// What a container method hands out for `value` read under `key_text`: a child proxy over the
// transaction's shadow for dicts and objects (parent's capabilities unchanged), the shadow list
// itself for lists, anything else unchanged.
Ref proxy_wrap_child(const SupervisorProxy& proxy, std::string_view key_text, PyObject* value);

// Child paths: "path[key]" for items, "path.key" for attributes and wrapped children; the key
// alone under an empty path. A key holding ".", "[", "]" or a quote is written in the quoted
// bracket form, so that the path grammar reads it back as one key.
std::string item_child_path(std::string_view path, std::string_view key_text);
std::string attribute_child_path(std::string_view path, std::string_view name);

// The capability byte as binary digits, zero-padded to 4 ("0001", "11111").
std::string capability_bits(std::uint8_t capabilities);

// str(key) as UTF-8.
std::string key_text_of(PyObject* key);

// Reports a write to the current transaction, if any: tx.log_delta(path, old, new). Exceptions of
// the lookup and of the call are discarded, except those that are not Exception subclasses
// (KeyboardInterrupt, SystemExit, internal faults), which propagate so the write is not made.
void report_write(std::string_view path, PyObject* old_value, PyObject* new_value);

// ---- the container methods and conversion (defined with their bodies) --------------------------
std::span<const PyMethodDef> proxy_container_methods();
std::span<const PyMethodDef> proxy_pickling_methods();
// The target converted to a plain dict, as to_dict and the __dict__ getter give it.
Ref proxy_to_dict(const SupervisorProxy& proxy);

}  // namespace zelvo::py
