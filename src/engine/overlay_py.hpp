// The overlay: a process's private, copy-on-write view of the state entries it reaches.
//
// A process reads and writes the state through proxies over `ProcessContext.domain` and `global`.
// It must see its own writes, never write into an installed version, and commit only the keys it
// changed, so that processes running at once do not undo each other. The overlay gives it the
// semantics of a private deep copy of each entry at the cost of copying only what it writes:
//
//     installed:  domain ──► {items: [a, b], cfg: {x}}         never written
//     overlay:    domain ──► {items: [a', b], cfg: ·}          copies made by writes
//                                   │
//                                   └─ a' = copy of a, written by the process
//
// - Every container that a write reaches is copied, shallowly, once: its entry maps the original
//   (by identity) to the copy, so every read path that meets the original again (item,
//   attribute, get, values, items, iteration) finds the same copy.
// - The copy is linked into a copy of its parent, up to the entry, so the chain of copies is the
//   process's view. A child that its parent no longer holds (replaced or removed) is detached:
//   writes through an old proxy of it change only its own copy, as they would in plain Python.
// - What the commit takes: for a dict copy, the keys written into it directly and the linked
//   dict children with changes of their own; a list or object copy is one value, taken whole when
//   it was written (or, handed out as a plain list, when it no longer holds what it copied).
//   The commit merges those changes into the engine's current state, so keys that the process
//   did not change stay as other commits left them.
// - After a commit installs the copies they are sealed: the next write copies them again.
//
// The overlay is read and written only under the interpreter lock, each change made with no
// Python code between its test and its write. The threads of one transaction therefore reach it
// one at a time, and it needs no mutex of its own: its maps only grow (no entry is ever removed,
// so changing one never releases a reference that could run Python code meanwhile).
#pragma once

#include "base/locked_shared.hpp"
#include "binding/allocator.hpp"
#include "binding/ref.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zelvo::py {

// Tuples cannot be written: linking a copy into one rebuilds it, and the rebuilt tuple is linked
// in its place one level up.
enum class ContainerKind : std::uint8_t { dict, list, tuple, object };

struct OverlayEntry {
    Ref original;  // the object as the state holds it
    Ref base;      // what `current` was copied from: the original, or a copy a commit installed
    Ref current;   // the process's own copy
    Ref changed;   // dict copies: the set of keys written directly (null: none yet)
    Ref linked;    // dict and object copies: the set of keys or names a child copy was linked at
    ContainerKind kind = ContainerKind::object;
    bool sealed = false;      // `current` was installed by a commit: the next write copies it again
    bool written = false;     // list and object copies: a write reached `current` itself
    bool handed_out = false;  // a list given to the caller as it is: compared with `base` at commit
};
using SharedEntry = LockedShared<OverlayEntry>;

template <class V>
using IdentityMap = std::unordered_map<std::uintptr_t, V, std::hash<std::uintptr_t>, std::equal_to<>,
                                       InterpreterAllocator<std::pair<const std::uintptr_t, V>>>;

struct Overlay {
    IdentityMap<SharedEntry> by_original;
    IdentityMap<SharedEntry> by_copy;                // every copy ever made, sealed ones too
    std::vector<std::pair<std::string, Ref>> roots;  // entry name and the original at it
};
using SharedOverlay = LockedShared<Overlay>;

// How a proxy of the overlay reaches its place: the parent proxy and the step from it.
struct OverlayLink {
    SharedOverlay overlay;
    Ref parent;  // the parent proxy object; null for the proxy of a state entry
    Ref key;     // the key (item) or name (attribute) read from the parent's view
    bool by_attribute = false;
};

// One step of a proxy's way from its state entry: the original read there, and the key (item)
// or name (attribute) it was read under from the previous step's view. The first step is the
// entry itself and has no key.
struct OverlayStep {
    Ref original;
    Ref key;
    bool by_attribute = false;
};

// The process's own copy of the last step's original, writable: made (and linked into copies of
// the steps above it, as far as they still hold it) when none is there or the one there is
// sealed. `handed_out`: the copy is a list given to the caller as it is, which the commit takes
// only when it differs from what it copied. `path` names the place in errors.
Ref overlay_writable(Overlay& overlay, const std::vector<OverlayStep>& chain, std::string_view path, bool handed_out = false);
// The process's own unsealed copy of `original`, or null: a write goes straight into it.
Ref overlay_live_copy(Overlay& overlay, PyObject* original);
// The entry of that copy (entry->current), or null; good for the overlay's life.
OverlayEntry* overlay_live_entry(Overlay& overlay, PyObject* original);
// A write reached `copy` (one that overlay_writable returned) at `key`; null key: as a whole.
void overlay_note_write(Overlay& overlay, PyObject* copy, PyObject* key);
// The same for the copy of `entry`.
void overlay_note_write_at(OverlayEntry& entry, PyObject* key);

// Remembers `original` as the value of the state entry `name` (once per pair).
void overlay_add_root(Overlay& overlay, std::string name, PyObject* original);
// What the process sees for `original`: its copy, or the original itself.
Ref overlay_view(Overlay& overlay, PyObject* original);
// The original behind a value read from a view (the value itself when it is no copy).
Ref overlay_original_of(Overlay& overlay, PyObject* value);
// What a commit takes of one root: the value to merge at the entry `name`. When merging it into
// `base` gives `copy` (the process's copy of the entry) exactly, both are set: a commit on a
// state that still holds `base` there may install `copy` instead of merging into a new copy.
struct RootChange {
    std::string name;
    Ref change;
    Ref copy;
    Ref base;
};
// The changes to commit, one for each root that changed.
std::vector<RootChange> overlay_changes(Overlay& overlay);
// The copies a commit installed are never written again.
void overlay_seal(Overlay& overlay);

}  // namespace zelvo::py
