// The meta log ring and the text form of its entries.
#include "structures/meta_log.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>

namespace zelvo {

WallTime wall_clock_now() noexcept {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return {};
    return {.seconds = now.tv_sec, .nanoseconds = now.tv_nsec};
}

std::string shortest_fixed(double value) {
    char buffer[400];  // fixed notation of the largest double needs 309 digits
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (error != std::errc()) return "nan";
    return std::string(buffer, end);
}

std::string meta_log_entry_repr(const MetaLogEntry& entry) {
    return "MetaLogEntry(time=" + shortest_fixed(entry.timestamp) + ", key=" + entry.key + ", msg=" + entry.message + ")";
}

void MetaLog::append(std::size_t capacity, std::string_view key, std::string_view message) {
    if (capacity == 0) return;  // a log that keeps nothing needs no clock
    // The clock and the copies come before the lock, so the lock covers only the ring.
    store(capacity, Stored{.time = wall_clock_now(), .key = std::string(key), .message = std::string(message)});
}

void MetaLog::append_version_update(std::size_t capacity, std::uint64_t version) {
    if (capacity == 0) return;
    store(capacity, Stored{.time = wall_clock_now(), .updated_version = version, .is_version_update = true});
}

// Only growing can fail (std::bad_alloc), and then the ring is as it was.
void MetaLog::store(std::size_t capacity, Stored entry) {
    auto ring = ring_.lock();
    std::vector<Stored>& entries = ring->entries;
    if (entries.size() == capacity) {
        entries[ring->oldest] = std::move(entry);
        ring->oldest = (ring->oldest + 1) % capacity;
        return;
    }
    if (ring->oldest != 0 || entries.size() > capacity) {
        // Another capacity than the lineage's so far: the newest entries in order, room for one more.
        std::rotate(entries.begin(), entries.begin() + std::ptrdiff_t(ring->oldest), entries.end());
        ring->oldest = 0;
        if (entries.size() >= capacity) entries.erase(entries.begin(), entries.end() - std::ptrdiff_t(capacity - 1));
    }
    entries.push_back(std::move(entry));
}

MetaLogEntry MetaLog::entry_of(const Stored& stored) {
    const double timestamp = stored.time.as_seconds();
    if (!stored.is_version_update) return {timestamp, stored.key, stored.message};
    return {timestamp, "state_update", "State updated to version " + std::to_string(stored.updated_version)};
}

std::vector<MetaLogEntry> MetaLog::snapshot() const {
    std::vector<MetaLogEntry> out;
    auto ring = ring_.lock();
    const std::vector<Stored>& entries = ring->entries;
    out.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) out.push_back(entry_of(entries[(ring->oldest + i) % entries.size()]));
    return out;
}

}  // namespace zelvo
