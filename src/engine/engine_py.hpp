// ZelvoEngine: the owner of the current state, its outbox, host slots and conflict manager.
#pragma once

#include "base/sync.hpp"
#include "binding/instance.hpp"
#include "conflict/conflict_core.hpp"
#include "engine/commit_line.hpp"
#include "engine/outbox_py.hpp"

#include <memory>
#include <optional>

namespace zelvo::py {

// A host-supplied object. Once a setter ran the slot is set, even to None.
using ObjectSlot = Guarded<std::optional<Ref>>;
using SharedObjectSlot = std::shared_ptr<ObjectSlot>;
using SharedFlag = std::shared_ptr<Guarded<bool>>;

// Replaces the slot's object; the old reference is released after the slot's mutex.
void store_in_slot(ObjectSlot& slot, Ref value);
// A new reference to the slot's object, or nothing when no setter ran.
std::optional<Ref> read_slot(ObjectSlot& slot);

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
    // The order of transaction commits under contention (commit_line.hpp); shared with the
    // engine's transactions, which reach it without borrowing the engine.
    std::shared_ptr<CommitLine> commit_line;
};

// Installs `next` as the engine's state and counts the install; returns the state it replaced,
// for the caller to release (releasing it may run Python code).
[[nodiscard]] Ref install_state(ZelvoEngine& engine, Ref next);

// A transaction's commit into an engine whose commit_state is overridden: the override's Python
// code runs between the commit's last look at the state and its install, so the look is made
// again where the install happens. While one lives, the first call of ZelvoEngine.commit_state
// on this thread for that engine (the override's super() call) installs only if no install was
// counted since the commit began to build, and says what it did here; the commit builds again
// when it installed nothing. Expectations nest, one per commit in progress on the thread.
class ExpectedInstall {
public:
    enum class Outcome { NotReached, Installed, Refused };

    ExpectedInstall(PyObject* engine, std::uint64_t installs_at_build) noexcept;
    ~ExpectedInstall();
    ExpectedInstall(const ExpectedInstall&) = delete;
    ExpectedInstall& operator=(const ExpectedInstall&) = delete;

    Outcome outcome() const noexcept { return outcome_; }

    // The expectation that ZelvoEngine.commit_state called on this thread for `engine` answers
    // to, if any: the innermost one, not yet reached.
    static ExpectedInstall* for_engine(PyObject* engine) noexcept;
    // Whether the install may happen, after `installs` were counted; notes the outcome.
    bool admit(std::uint64_t installs) noexcept;

private:
    PyObject* engine_;  // borrowed: the commit holds the engine while this lives
    std::uint64_t installs_at_build_;
    Outcome outcome_ = Outcome::NotReached;
    ExpectedInstall* outer_;
};

// A new engine object of the class itself, as ZelvoEngine() makes one.
Ref new_engine_object();

}  // namespace zelvo::py
