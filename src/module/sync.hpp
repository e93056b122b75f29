// Guarded<T>: a value behind its own mutex, poisoned when a fault unwinds through a holder.
#pragma once

#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace zelvo {

// Thrown when a lock is used after an earlier operation failed while holding it. Callers that
// treat poisoning as "nothing to do" catch it; elsewhere it reaches Python as an internal fault.
struct PoisonedLock : std::runtime_error {
    explicit PoisonedLock(std::string_view lock_name = {})
        : std::runtime_error(lock_name.empty() ? std::string("lock poisoned by an earlier internal fault")
                                               : "lock '" + std::string(lock_name) +
                                                     "' poisoned by an earlier internal fault") {}
};

// Names a Guarded in its PoisonedLock text, for owners of several locks whose faults should say
// which one failed. The text is not copied, so it must outlive the Guarded (a literal does).
struct LockName {
    std::string_view text;
};

// Shared mutable records each carry their own mutex. A holder that leaves by an exception may
// have left the value half-changed, so the lock is then marked poisoned and refuses later users.
template <class T>
class Guarded {
public:
    class Lock {
    public:
        explicit Lock(Guarded& owner) : owner_(owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {
            if (owner_.poisoned_) throw PoisonedLock(owner_.name_);
        }
        // Runs before lock_ unlocks, so the next holder always sees the flag.
        ~Lock() {
            if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_ = true;
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

        T& operator*() const noexcept { return owner_.value_; }
        T* operator->() const noexcept { return &owner_.value_; }

    private:
        Guarded& owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    template <class... A>
    explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}
    template <class... A>
    explicit Guarded(LockName name, A&&... args) : name_(name.text), value_(std::forward<A>(args)...) {}

    // Throws PoisonedLock when an earlier holder failed.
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
