// The meta log ring and the text form of its entries.
#include "structures/meta_log.hpp"

#include <charconv>
#include <chrono>

namespace zelvo {

double wall_clock_seconds() noexcept {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    if (nanoseconds < 0) return 0.0;
    return double(nanoseconds / 1'000'000'000) + double(nanoseconds % 1'000'000'000) / 1e9;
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
    // The clock and the copies come before the lock, so the lock covers only the queue.
    MetaLogEntry entry{wall_clock_seconds(), std::string(key), std::string(message)};
    auto entries = entries_.lock();
    if (capacity >= 1 && entries->size() >= capacity) entries->pop_front();
    if (capacity == 0) return;
    entries->push_back(std::move(entry));
}

std::vector<MetaLogEntry> MetaLog::snapshot() const {
    auto entries = entries_.lock();
    return {entries->begin(), entries->end()};
}

}  // namespace zelvo
