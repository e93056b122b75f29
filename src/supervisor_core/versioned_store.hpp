// VersionedStore<V>: a key-value store shared between threads, each key with its own version.
//
// Values are stored and handed back as they are (for Python objects: by reference), and every
// key counts the overwrites of its value: 0 when the key is first written, one more with each
// later write, and 0 again when a removed key is written anew. There is no store-wide counter.
//
// Locks
// -----
// One reader-writer lock guards the key table and one more guards each entry's value:
//
//     map lock (shared: read, write to an existing key, get_version, contains, keys;
//               exclusive: insert, remove)
//       └─ entry lock (shared: read; exclusive: the overwrite of its value)
//
// So readers never wait for one another, and writers of different keys only share the table.
// The map lock is always taken before an entry lock and at most one entry lock is held at a time.
// The version is atomic: get_version reads it without the entry lock.
//
// Nothing is released under a lock: the value an overwrite replaces and the entry a removal
// takes out are destroyed after every lock is released, because destroying a value may run code
// (a Python object's __del__) that uses this store again.
//
// Poisoning
// ---------
// Only an exclusive holder changes what its lock guards, so only an exclusive holder that an
// internal fault (zelvo::Fault) ends may have left it half-changed: that poisons the lock, and
// every later use of it fails with StoreError ("Lock Poisoned" for the map, "Entry Lock Poisoned"
// for an entry) after the locks taken before it are released, changing nothing. A shared holder
// ended by a fault changed nothing and leaves its lock usable; so does any exception other than
// a fault, which the steps under an exclusive lock are built not to leave halfway (a single
// insert and a move of the value).
#pragma once

#include "base/fault.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zelvo::supervisor {

enum class PoisonedPart { Map, Entry };

// A poisoned lock refused its user. what() is the exact text to raise.
class StoreError : public std::runtime_error {
public:
    explicit StoreError(PoisonedPart part)
        : std::runtime_error(part == PoisonedPart::Map ? "Lock Poisoned" : "Entry Lock Poisoned"), part_(part) {}
    PoisonedPart part() const noexcept { return part_; }

private:
    PoisonedPart part_;
};

// A reader-writer lock that an exclusive holder ended by a fault poisons.
class PoisonableRwLock {
public:
    explicit PoisonableRwLock(PoisonedPart part) noexcept : part_(part) {}

    class SharedHold {
    public:
        explicit SharedHold(PoisonableRwLock& owner) : lock_(owner.mutex_) { owner.refuse_if_poisoned(); }

    private:
        std::shared_lock<std::shared_mutex> lock_;
    };

    class ExclusiveHold {
    public:
        explicit ExclusiveHold(PoisonableRwLock& owner)
            : owner_(owner), lock_(owner.mutex_), faults_(Fault::alive_on_this_thread()) {
            owner.refuse_if_poisoned();
        }
        // Runs before lock_ unlocks, so the next holder sees the flag. As in Guarded: the holder
        // is ended by a fault when an exception unwinds through it and more faults exist than when
        // it was taken.
        ~ExclusiveHold() {
            if (Fault::alive_on_this_thread() > faults_ && std::uncaught_exceptions() > 0)
                owner_.poisoned_.store(true, std::memory_order_relaxed);
        }
        ExclusiveHold(const ExclusiveHold&) = delete;
        ExclusiveHold& operator=(const ExclusiveHold&) = delete;

    private:
        PoisonableRwLock& owner_;
        std::unique_lock<std::shared_mutex> lock_;
        long faults_;
    };

    SharedHold shared() { return SharedHold(*this); }

private:
    // Read under the mutex, so the flag an earlier exclusive holder set is seen.
    void refuse_if_poisoned() const {
        if (poisoned_.load(std::memory_order_relaxed)) throw StoreError(part_);
    }

    std::shared_mutex mutex_;
    std::atomic<bool> poisoned_{false};
    const PoisonedPart part_;
};

template <class V>
class VersionedStore {
public:
    VersionedStore() = default;
    VersionedStore(const VersionedStore&) = delete;
    VersionedStore& operator=(const VersionedStore&) = delete;

    // A copy of the stored value (for a Python object: a new reference to it); nullopt when the
    // key is absent.
    std::optional<V> read(const std::string& key) {
        auto map = map_lock_.shared();
        const auto found = entries_.find(key);
        if (found == entries_.end()) return std::nullopt;
        Entry& entry = found->second;
        auto held = entry.lock.shared();
        return entry.value;
    }

    // Replaces the value of an existing key (its version + 1) or inserts the key (version 0).
    void write(const std::string& key, V value) {
        std::optional<V> replaced;  // declared before the locks, so destroyed after they are released
        {
            auto map = map_lock_.shared();
            const auto found = entries_.find(key);
            if (found != entries_.end()) return overwrite(found->second, std::move(value), replaced);
        }
        // Another thread may insert the key between the two holds; the write then overwrites it.
        PoisonableRwLock::ExclusiveHold map(map_lock_);
        const auto [at, inserted] = entries_.try_emplace(key, std::move(value));
        if (!inserted) overwrite(at->second, std::move(value), replaced);  // try_emplace left value as it was
    }

    std::optional<std::uint64_t> version(const std::string& key) {
        auto map = map_lock_.shared();
        const auto found = entries_.find(key);
        if (found == entries_.end()) return std::nullopt;
        return found->second.version.load(std::memory_order_acquire);
    }

    bool contains(const std::string& key) {
        auto map = map_lock_.shared();
        return entries_.contains(key);
    }

    // The keys in the table's own order, which is unspecified.
    std::vector<std::string> keys() {
        auto map = map_lock_.shared();
        std::vector<std::string> out;
        out.reserve(entries_.size());
        for (const auto& [key, entry] : entries_) out.push_back(key);
        return out;
    }

    // Whether an entry was removed.
    bool remove(const std::string& key) {
        typename Table::node_type taken;  // declared before the lock, so destroyed after its release
        PoisonableRwLock::ExclusiveHold map(map_lock_);
        taken = entries_.extract(key);
        return !taken.empty();
    }

private:
    struct Entry {
        explicit Entry(V initial) : value(std::move(initial)) {}
        PoisonableRwLock lock{PoisonedPart::Entry};
        V value;
        std::atomic<std::uint64_t> version{0};
    };
    // Nodes of an unordered_map never move, so an entry, with its lock, stays where it was made.
    using Table = std::unordered_map<std::string, Entry>;

    // Called with the map lock held in either mode.
    static void overwrite(Entry& entry, V&& value, std::optional<V>& replaced) {
        PoisonableRwLock::ExclusiveHold held(entry.lock);
        replaced.emplace(std::exchange(entry.value, std::move(value)));
        entry.version.fetch_add(1, std::memory_order_acq_rel);
    }

    PoisonableRwLock map_lock_{PoisonedPart::Map};
    Table entries_;
};

}  // namespace zelvo::supervisor
