// The audit system: per-key failure counting with escalation by level, and the process-wide
// audit ring that every audit system writes its events into.
//
// Escalation. An AuditSystem counts failures per key and, by the level in force for one failure
// (the call's own, else its recipe's), answers with an outcome for the binding to act on:
//
//     Stop   every failure halts                  -> AuditStop   "Audit Stop: {key} triggered immediate halt"
//     Abort  every failure cancels                -> AuditAbort  "Audit Abort: {key} operation cancelled"
//     Block  count > threshold_max blocks         -> AuditBlock  "Audit Blocked: {key} exceeded threshold {max}"
//            threshold_min <= count <= max warns  -> AuditWarn   (threshold_min 0 never warns)
//            otherwise                            -> AuditCounted
//     Count  counts only                          -> AuditCounted
//
// The failure is counted and its "Fail #{count}" entry pushed before the outcome is decided, so
// an escalation never loses the record of what caused it. A warning is issued by the binding
// through the interpreter, whose filters may turn it into an exception; only when it was issued
// does the binding call record_warning, which pushes the matching "WARN:" entry. Counts are
// unsigned 32-bit and stop at 2^32 - 1 rather than wrapping: a wrapped count would make a key
// that has failed four billion times look like one that never failed and unblock it.
//
// The ring. One per process, shared by every AuditSystem, sized by the first one constructed:
//
//     capacity 4, after pushes A B C D E F:    slots [E F C D]    head = 2    total = 6
//                                                        ^ oldest, overwritten next
//
// While the ring fills, entries are appended and head is the length modulo the capacity, so
// when it first becomes full head is 0 and the first overwrite replaces the oldest entry. A
// snapshot reads from head round to head - 1: oldest first in both phases. Storage grows with
// the entries (doubling, capped at the capacity) rather than being reserved at creation, so a
// capacity of 10**12 costs nothing until it is used and never fails at construction. The
// clock is read and the texts copied before the ring's mutex is taken; the mutex covers only
// the store, and no Python code ever runs under it.
//
// The per-instance counters and recipe need no lock: the binding's borrow flag on the instance
// already serialises every call that reaches them.
#pragma once

#include "base/sync.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace zelvo {

// ---- levels and recipes --------------------------------------------------------------------

enum class AuditLevel : std::uint8_t { Stop = 0, Abort = 1, Block = 2, Count = 3 };

struct AuditLevelRow {
    AuditLevel level;
    std::string_view name;  // "Stop", ...; the repr is "AuditLevel." + name
};

// In the order of the class attributes; each row sits at the index of its value.
inline constexpr auto kAuditLevels = std::to_array<AuditLevelRow>({
    {AuditLevel::Stop, "Stop"},
    {AuditLevel::Abort, "Abort"},
    {AuditLevel::Block, "Block"},
    {AuditLevel::Count, "Count"},
});

constexpr bool audit_levels_in_value_order() {
    for (std::size_t i = 0; i < kAuditLevels.size(); ++i) {
        if (static_cast<std::size_t>(kAuditLevels[i].level) != i) return false;
    }
    return true;
}
static_assert(audit_levels_in_value_order());

// "AuditLevel.Stop", "AuditLevel.Abort", "AuditLevel.Block" or "AuditLevel.Count".
std::string audit_level_repr(AuditLevel level);

// No invariant ties the fields together: threshold_min may exceed threshold_max.
struct AuditRecipe {
    AuditLevel level = AuditLevel::Block;
    std::uint32_t threshold_max = 3;
    std::uint32_t threshold_min = 0;
    bool reset_on_success = true;

    friend bool operator==(const AuditRecipe&, const AuditRecipe&) = default;
};

// ---- entries and the clock -----------------------------------------------------------------

struct AuditLogEntry {
    std::string key;
    std::string message;
    double timestamp = 0.0;  // seconds since the Unix epoch

    friend bool operator==(const AuditLogEntry&, const AuditLogEntry&) = default;
};

// "[{timestamp}] {key}: {message}", the timestamp as the shortest decimal that reads back as the
// same double, without exponent ("[1718000000.25]", "[0]").
std::string audit_log_entry_str(const AuditLogEntry& entry);

// A time_point rather than seconds, so that a test clock can stand before the epoch too.
using AuditClock = std::function<std::chrono::system_clock::time_point()>;

// Seconds since the Unix epoch, with fraction; 0.0 for a time before it.
double audit_timestamp(std::chrono::system_clock::time_point when) noexcept;

// ---- the ring --------------------------------------------------------------------------------

class AuditRing {
public:
    // Precondition: capacity >= 1 (a Fault otherwise); AuditRingSlot refuses 0 before this.
    explicit AuditRing(std::uint64_t capacity, AuditClock clock = std::chrono::system_clock::now);

    AuditRing(const AuditRing&) = delete;
    AuditRing& operator=(const AuditRing&) = delete;

    // Fails only by std::bad_alloc (the ring is then unchanged) or PoisonedLock.
    void push(std::string_view key, std::string_view message);
    // Oldest first.
    std::vector<AuditLogEntry> snapshot() const;
    // Entries held now, at most capacity().
    std::uint64_t size() const;
    // Pushes since creation, from every user; overwriting does not lower it.
    std::uint64_t total() const;
    // The slot the next push overwrites once the ring is full (and the oldest entry's slot then).
    std::uint64_t head() const;
    std::uint64_t capacity() const noexcept { return capacity_; }

private:
    struct Slots {
        std::vector<AuditLogEntry> entries;
        std::uint64_t head = 0;
        std::uint64_t total = 0;
    };

    void store(Slots& slots, AuditLogEntry entry) const;

    const std::uint64_t capacity_;
    const AuditClock clock_;
    mutable Guarded<Slots> slots_{LockName{"audit_ring"}};
};

using SharedAuditRing = std::shared_ptr<AuditRing>;

// The ValueError of a constructor call that would create the ring with capacity 0.
struct AuditCapacityError {
    std::string message;  // "capacity must be at least 1"

    friend bool operator==(const AuditCapacityError&, const AuditCapacityError&) = default;
};

using AuditRingOrError = std::variant<SharedAuditRing, AuditCapacityError>;

// A once-filled slot for a ring: the first acquire that succeeds creates the ring with its
// capacity; every later acquire gets that ring whatever capacity it asks for (0 included).
// Concurrent first acquires create exactly one ring.
class AuditRingSlot {
public:
    explicit AuditRingSlot(AuditClock clock = std::chrono::system_clock::now) : clock_(std::move(clock)) {}

    AuditRingOrError acquire(std::uint64_t capacity);

private:
    const AuditClock clock_;
    Guarded<SharedAuditRing> ring_{LockName{"audit_ring_slot"}};
};

// The ring of the process: the slot is never destroyed, so the ring outlives every system.
AuditRingOrError acquire_process_audit_ring(std::uint64_t capacity);

inline constexpr std::uint64_t kDefaultAuditRingCapacity = 1000;

// ---- outcomes of log_fail --------------------------------------------------------------------

// Counted (and logged) only: the call returns None.
struct AuditCounted {
    friend bool operator==(const AuditCounted&, const AuditCounted&) = default;
};
// The binding raises AuditStopError(message).
struct AuditStop {
    std::string message;
    friend bool operator==(const AuditStop&, const AuditStop&) = default;
};
// The binding raises AuditAbortError(message).
struct AuditAbort {
    std::string message;
    friend bool operator==(const AuditAbort&, const AuditAbort&) = default;
};
// The binding raises AuditBlockError(message).
struct AuditBlock {
    std::string message;
    friend bool operator==(const AuditBlock&, const AuditBlock&) = default;
};
// The binding issues an AuditWarning with `warning` (stack level 0); if that raises, the error
// propagates and nothing more happens, otherwise it calls record_warning and returns None.
struct AuditWarn {
    std::string warning;      // "WARNING: Approaching threshold ({count}/{max})"
    std::string log_message;  // "WARN: Approaching threshold ({count}/{max})"
    friend bool operator==(const AuditWarn&, const AuditWarn&) = default;
};

using AuditFailOutcome = std::variant<AuditCounted, AuditStop, AuditAbort, AuditBlock, AuditWarn>;

// ---- the system ------------------------------------------------------------------------------

class AuditSystem {
public:
    AuditSystem(AuditRecipe recipe, SharedAuditRing ring);

    // Counts the failure, pushes "Fail #{count}" and decides; `level` and `threshold_max`
    // replace the recipe's for this call only (threshold_min always comes from the recipe).
    AuditFailOutcome log_fail(std::string_view key, std::optional<AuditLevel> level = std::nullopt,
                              std::optional<std::uint32_t> threshold_max = std::nullopt);
    // Pushes the "WARN:" entry of a warning that the binding has issued.
    void record_warning(std::string_view key, const AuditWarn& warning);
    // Pushes "Success", then sets the key's count to 0 when the recipe says so.
    void log_success(std::string_view key);
    // Pushes the caller's message unchanged.
    void log(std::string_view key, std::string_view message);

    // This instance's count for the key; 0 when it never failed here.
    std::uint32_t get_count(std::string_view key) const;
    // The ring's total: every push of every system of the ring.
    std::uint64_t get_count_all() const { return ring_->total(); }
    std::vector<AuditLogEntry> get_logs() const { return ring_->snapshot(); }
    std::uint64_t ring_buffer_len() const { return ring_->size(); }

    const AuditRecipe& recipe() const noexcept { return recipe_; }

protected:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    using Counters = std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>>;

    // Shared with tests that start a key near the top of the count range.
    Counters counters_;

private:
    std::uint32_t count_failure(std::string_view key);
    AuditFailOutcome decide(std::string_view key, std::uint32_t count, AuditLevel level, std::uint32_t threshold_max) const;
    AuditFailOutcome decide_block(std::string_view key, std::uint32_t count, std::uint32_t threshold_max) const;

    AuditRecipe recipe_;
    SharedAuditRing ring_;
};

}  // namespace zelvo
