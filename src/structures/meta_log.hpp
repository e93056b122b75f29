// MetaLog: the bounded ring of timestamped events shared by one lineage of states.
#pragma once

#include "base/sync.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo {

struct MetaLogEntry {
    double timestamp = 0.0;  // seconds since the Unix epoch
    std::string key;
    std::string message;
};

// A reading of the wall clock: seconds and nanoseconds since the Unix epoch (both 0 when the clock
// reads earlier), and the seconds as a double, seconds plus nanoseconds / 1e9.
struct WallTime {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    double as_seconds() const noexcept { return double(seconds) + double(nanoseconds) / 1e9; }
};
WallTime wall_clock_now() noexcept;

// "MetaLogEntry(time={}, key={}, msg={})" with the shortest round-trip decimal in plain notation.
std::string meta_log_entry_repr(const MetaLogEntry& entry);
// The shortest decimal that reads back as `value`, without exponent ("1.5", "0", "0.0000001").
std::string shortest_fixed(double value);

// The capacity is not stored: each append passes its state's meta_capacity, which is the same for
// a whole lineage. The ring grows as entries arrive instead of reserving the capacity up front,
// so a huge capacity costs nothing until it is used.
class MetaLog {
public:
    void append(std::size_t capacity, std::string_view key, std::string_view message);
    // The entry every state update writes: key "state_update", message "State updated to version
    // {version}". Only the number is kept; the texts are written when the log is read, so an update
    // allocates nothing here once the ring is full.
    void append_version_update(std::size_t capacity, std::uint64_t version);
    // Oldest first.
    std::vector<MetaLogEntry> snapshot() const;

private:
    // The clock is read as it is: an entry's double and texts are made when it is read.
    struct Stored {
        WallTime time;
        std::string key;  // both texts empty for a version update
        std::string message;
        std::uint64_t updated_version = 0;
        bool is_version_update = false;
    };
    struct Ring {
        std::vector<Stored> entries;
        std::size_t oldest = 0;  // once full, the slot the next entry overwrites
    };
    void store(std::size_t capacity, Stored entry);
    static MetaLogEntry entry_of(const Stored& stored);

    mutable Guarded<Ring> ring_;
};

using SharedMetaLog = std::shared_ptr<MetaLog>;

}  // namespace zelvo
