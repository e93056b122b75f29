// MetaLog: the bounded ring of timestamped events shared by one lineage of states.
#pragma once

#include "module/sync.hpp"

#include <cstddef>
#include <deque>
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

// Seconds since the Unix epoch on the wall clock; 0.0 when the clock reads earlier.
double wall_clock_seconds() noexcept;

// "MetaLogEntry(time={}, key={}, msg={})" with the shortest round-trip decimal in plain notation.
std::string meta_log_entry_repr(const MetaLogEntry& entry);
// The shortest decimal that reads back as `value`, without exponent ("1.5", "0", "0.0000001").
std::string shortest_fixed(double value);

// The capacity is not stored: each append passes its state's meta_capacity, which is the same for
// a whole lineage. The queue grows as entries arrive instead of reserving the capacity up front,
// so a huge capacity costs nothing until it is used.
class MetaLog {
public:
    void append(std::size_t capacity, std::string_view key, std::string_view message);
    std::vector<MetaLogEntry> snapshot() const;

private:
    mutable Guarded<std::deque<MetaLogEntry>> entries_;
};

using SharedMetaLog = std::shared_ptr<MetaLog>;

}  // namespace zelvo
