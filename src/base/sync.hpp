// Guarded<T>: a value behind its own mutex, poisoned when an internal fault ends a holder.
#pragma once

#include "fault.hpp"

#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace zelvo {

// Thrown when a lock is used after an internal fault ended an earlier holder. It is a fault
// itself, so a holder of another lock that it ends poisons that lock too. Callers that treat
// poisoning as "nothing to do" catch it; elsewhere it reaches Python as an internal fault.
struct PoisonedLock : Fault {
    explicit PoisonedLock(std::string_view lock_name = {}) : Fault(text(lock_name)) {}

private:
    static std::string text(std::string_view lock_name) {
        if (lock_name.empty()) return "lock poisoned by an earlier internal fault";
        return "lock '" + std::string(lock_name) + "' poisoned by an earlier internal fault";
    }
};

// Names a Guarded in its PoisonedLock text, for owners of several locks whose faults should say
// which one failed. The text is not copied, so it must outlive the Guarded (a literal does).
struct LockName {
    std::string_view text;
};

// Shared mutable records each carry their own mutex.
//
// One rule for poisoning: a lock is poisoned, and refuses every later user, only when an internal
// fault (a Fault, PoisonedLock included) ends an operation that holds it, because a broken
// invariant may have left the value half-changed. Any other exception that leaves a holder
// (std::bad_alloc, a Python error carried as py::Error) leaves the lock usable, so a holder out
// of which such an exception can come must leave the value whole: it changes the value only
// through steps with the strong guarantee (the standard containers' push_back, emplace and
// single-element insert, reserve, swap), or does what can fail before it changes anything.
template <class T>
class Guarded {
public:
    class Lock {
    public:
        explicit Lock(Guarded& owner) : owner_(owner), lock_(owner.mutex_), faults_(Fault::alive_on_this_thread()) {
            if (owner_.poisoned_) throw PoisonedLock(owner_.name_);
        }
        // Runs before lock_ unlocks, so the next holder always sees the flag. The holder is ended
        // by a fault when an exception unwinds through it and more faults exist than when the
        // lock was taken (a fault exists only while it is thrown or handled). So a holder that
        // starts inside a destructor run by an unwinding fault, or inside the handler of a fault,
        // is poisoned only by a fault of its own (rethrowing the fault being handled is not one).
        // The uncaught count is read only then: most holders end with the fault count unchanged.
        ~Lock() {
            if (Fault::alive_on_this_thread() > faults_ && std::uncaught_exceptions() > 0) owner_.poisoned_ = true;
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

        T& operator*() const noexcept { return owner_.value_; }
        T* operator->() const noexcept { return &owner_.value_; }

    private:
        Guarded& owner_;
        std::unique_lock<std::mutex> lock_;
        long faults_;
    };

    template <class... A>
    explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}
    template <class... A>
    explicit Guarded(LockName name, A&&... args) : name_(name.text), value_(std::forward<A>(args)...) {}

    // Throws PoisonedLock when a fault ended an earlier holder.
    Lock lock() { return Lock(*this); }
    bool poisoned() const noexcept {
        std::lock_guard<std::mutex> guard(mutex_);
        return poisoned_;
    }

private:
    mutable std::mutex mutex_;
    bool poisoned_ = false;  // read and written only under mutex_
    const std::string_view name_;
    T value_;
};

}  // namespace zelvo
