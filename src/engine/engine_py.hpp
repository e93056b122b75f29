// ZelvoEngine: the owner of the current state, its outbox, host slots and conflict manager.
#pragma once

#include "base/sync.hpp"
#include "binding/instance.hpp"
#include "conflict/conflict_core.hpp"
#include "engine/outbox_py.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace zelvo::py {

// A host-supplied object. Once a setter ran the slot is set, even to None.
using ObjectSlot = Guarded<std::optional<Ref>>;
using SharedObjectSlot = std::shared_ptr<ObjectSlot>;
using SharedFlag = std::shared_ptr<Guarded<bool>>;

// Replaces the slot's object; the old reference is released after the slot's mutex.
void store_in_slot(ObjectSlot& slot, Ref value);
// A new reference to the slot's object, or nothing when no setter ran.
std::optional<Ref> read_slot(ObjectSlot& slot);

struct CommitInput;  // what a transaction's commit merges into the state (transaction_py.cpp)

// A version that a transaction's commit built and hands to an overridden commit_state, with what
// ZelvoEngine.commit_state needs to build it again when the state moved since the build.
struct HandedVersion {
    PyObject* version;  // borrowed: the commit holds it while it is handed
    std::uint64_t installs_at_build;
    // Shared: a super() call from another thread may still build on it when the commit ends.
    std::shared_ptr<const CommitInput> changes;
};

// What an engine shares with its transactions, which reach it without borrowing the engine (so
// that a commit is not refused while another thread's compare-and-swap holds the engine). Read
// and changed only under the interpreter lock.
struct EngineInstalls {
    // Every install into the engine, whoever makes it: a state has not moved while this stays
    // what it was before the state was read.
    std::uint64_t count = 0;
    // The versions handed to an overridden commit_state by the commits in it now, innermost last.
    std::vector<HandedVersion> handed;

    // The hand-over of `version`, or null when no commit in progress handed it.
    const HandedVersion* handed_over(PyObject* version) const noexcept;
};
using SharedInstalls = std::shared_ptr<EngineInstalls>;

struct ZelvoEngine {
    static constexpr ClassId class_id = ClassId::ZelvoEngine;

    Ref state;  // the current State object; replaced only under an exclusive borrow
    SharedOutboxBuffer outbox;
    SharedObjectSlot worker;
    SharedObjectSlot schema;
    SharedObjectSlot audit_system;
    SharedFlag strict_guards;
    SharedFlag strict_cas;
    std::shared_ptr<ConflictManager> conflict_manager;
    SharedInstalls installs;
};

// Installs `next` as the engine's state and counts the install; returns the state it replaced,
// for the caller to release (releasing it may run Python code).
[[nodiscard]] Ref install_state(ZelvoEngine& engine, Ref next);

// A new engine object of the class itself, as ZelvoEngine() makes one.
Ref new_engine_object();

}  // namespace zelvo::py
