// The audit system: levels, entry text, the ring and its process-wide slot, counting and
// escalation.
#include "audit/audit_core.hpp"

#include "structures/meta_log.hpp"

#include <algorithm>
#include <limits>

namespace zelvo {

namespace {

constexpr std::uint32_t kCountCeiling = std::numeric_limits<std::uint32_t>::max();
// Where a ring's storage starts once its first entry arrives.
constexpr std::size_t kFirstReservation = 16;

// Doubling by hand rather than leaving growth to push_back keeps the storage of a small ring at
// its capacity exactly, and the cap keeps a huge ring from asking for more than it can hold.
void make_room_for_one_more(std::vector<AuditLogEntry>& entries, std::uint64_t capacity) {
    if (entries.size() < entries.capacity()) return;
    const std::uint64_t limit = std::min<std::uint64_t>(capacity, entries.max_size());
    const std::uint64_t wanted = std::max<std::uint64_t>(kFirstReservation, std::uint64_t{2} * entries.size());
    entries.reserve(static_cast<std::size_t>(std::min(wanted, limit)));
}

std::string with_key(std::string_view before, std::string_view key, std::string_view after) {
    std::string text;
    text.reserve(before.size() + key.size() + after.size());
    text.append(before).append(key).append(after);
    return text;
}

}  // namespace

// ---- levels, entries, clock ------------------------------------------------------------------

std::string audit_level_repr(AuditLevel level) {
    const auto value = static_cast<std::size_t>(level);
    if (value >= kAuditLevels.size()) throw Fault("audit level out of range: " + std::to_string(value));
    return "AuditLevel." + std::string(kAuditLevels[value].name);
}

std::string audit_log_entry_str(const AuditLogEntry& entry) {
    return "[" + shortest_fixed(entry.timestamp) + "] " + entry.key + ": " + entry.message;
}

// Whole seconds and the nanosecond rest are converted apart: a double cannot hold today's
// count of nanoseconds exactly, but it holds both parts, so only the final sum rounds.
double audit_timestamp(std::chrono::system_clock::time_point when) noexcept {
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    if (nanoseconds < 0) return 0.0;
    return double(nanoseconds / 1'000'000'000) + double(nanoseconds % 1'000'000'000) / 1e9;
}

// ---- the ring --------------------------------------------------------------------------------

AuditRing::AuditRing(std::uint64_t capacity, AuditClock clock) : capacity_(capacity), clock_(std::move(clock)) {
    if (capacity_ == 0) throw Fault("audit ring created with capacity 0");
    if (!clock_) throw Fault("audit ring created without a clock");
}

void AuditRing::push(std::string_view key, std::string_view message) {
    AuditLogEntry entry{
        .key = std::string(key),
        .message = std::string(message),
        .timestamp = audit_timestamp(clock_()),
    };
    auto slots = slots_.lock();
    store(*slots, std::move(entry));
}

// Only the reservation can fail, and it comes first: the slots are changed by steps that cannot.
void AuditRing::store(Slots& slots, AuditLogEntry entry) const {
    if (slots.entries.size() < capacity_) {
        make_room_for_one_more(slots.entries, capacity_);
        slots.entries.push_back(std::move(entry));
    } else {
        slots.entries[slots.head] = std::move(entry);
    }
    slots.head = (slots.head + 1) % capacity_;
    ++slots.total;
}

std::vector<AuditLogEntry> AuditRing::snapshot() const {
    const auto slots = slots_.lock();
    const std::vector<AuditLogEntry>& entries = slots->entries;
    if (entries.size() < capacity_) return entries;
    const auto oldest = entries.begin() + static_cast<std::ptrdiff_t>(slots->head);
    std::vector<AuditLogEntry> ordered;
    ordered.reserve(entries.size());
    ordered.insert(ordered.end(), oldest, entries.end());
    ordered.insert(ordered.end(), entries.begin(), oldest);
    return ordered;
}

std::uint64_t AuditRing::size() const { return slots_.lock()->entries.size(); }
std::uint64_t AuditRing::total() const { return slots_.lock()->total; }
std::uint64_t AuditRing::head() const { return slots_.lock()->head; }

AuditRingOrError AuditRingSlot::acquire(std::uint64_t capacity) {
    auto ring = ring_.lock();
    if (!*ring) {
        if (capacity == 0) return AuditCapacityError{.message = "capacity must be at least 1"};
        *ring = std::make_shared<AuditRing>(capacity, clock_);
    }
    return *ring;
}

// Never destroyed: the ring must outlive every AuditSystem, including those that Python frees
// while the process exits.
AuditRingOrError acquire_process_audit_ring(std::uint64_t capacity) {
    static AuditRingSlot* const slot = new AuditRingSlot();
    return slot->acquire(capacity);
}

// ---- the system ------------------------------------------------------------------------------

AuditSystem::AuditSystem(AuditRecipe recipe, SharedAuditRing ring) : recipe_(recipe), ring_(std::move(ring)) {
    if (!ring_) throw Fault("audit system created without a ring");
}

AuditFailOutcome AuditSystem::log_fail(std::string_view key, std::optional<AuditLevel> level,
                                       std::optional<std::uint32_t> threshold_max) {
    const std::uint32_t count = count_failure(key);
    ring_->push(key, "Fail #" + std::to_string(count));
    return decide(key, count, level.value_or(recipe_.level), threshold_max.value_or(recipe_.threshold_max));
}

std::uint32_t AuditSystem::count_failure(std::string_view key) {
    auto entry = counters_.find(key);
    if (entry == counters_.end()) entry = counters_.emplace(std::string(key), 0).first;
    if (entry->second < kCountCeiling) ++entry->second;
    return entry->second;
}

AuditFailOutcome AuditSystem::decide(std::string_view key, std::uint32_t count, AuditLevel level,
                                     std::uint32_t threshold_max) const {
    switch (level) {
    case AuditLevel::Stop:
        return AuditStop{.message = with_key("Audit Stop: ", key, " triggered immediate halt")};
    case AuditLevel::Abort:
        return AuditAbort{.message = with_key("Audit Abort: ", key, " operation cancelled")};
    case AuditLevel::Block:
        return decide_block(key, count, threshold_max);
    case AuditLevel::Count:
        return AuditCounted{};
    }
    throw Fault("audit level out of range: " + std::to_string(static_cast<int>(level)));
}

AuditFailOutcome AuditSystem::decide_block(std::string_view key, std::uint32_t count, std::uint32_t threshold_max) const {
    if (count > threshold_max) {
        return AuditBlock{.message = with_key("Audit Blocked: ", key, " exceeded threshold " + std::to_string(threshold_max))};
    }
    // threshold_min 0 means "never warn", not "warn from the first failure".
    if (recipe_.threshold_min != 0 && count >= recipe_.threshold_min) {
        const std::string progress =
            "Approaching threshold (" + std::to_string(count) + "/" + std::to_string(threshold_max) + ")";
        return AuditWarn{.warning = "WARNING: " + progress, .log_message = "WARN: " + progress};
    }
    return AuditCounted{};
}

void AuditSystem::record_warning(std::string_view key, const AuditWarn& warning) { ring_->push(key, warning.log_message); }

void AuditSystem::log_success(std::string_view key) {
    ring_->push(key, "Success");
    if (!recipe_.reset_on_success) return;
    if (const auto entry = counters_.find(key); entry != counters_.end()) {
        entry->second = 0;
    } else {
        counters_.emplace(std::string(key), 0);
    }
}

void AuditSystem::log(std::string_view key, std::string_view message) { ring_->push(key, message); }

std::uint32_t AuditSystem::get_count(std::string_view key) const {
    const auto entry = counters_.find(key);
    return entry == counters_.end() ? 0 : entry->second;
}

}  // namespace zelvo
