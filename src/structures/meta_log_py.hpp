// The Python face of meta log entries.
#pragma once

#include "binding/instance.hpp"
#include "structures/meta_log.hpp"

#include <vector>

namespace zelvo::py {

template <>
struct ClassOf<MetaLogEntry> {
    static constexpr ClassId id = ClassId::MetaLogEntry;
};

// A new list of new MetaLogEntry objects, oldest first.
Ref meta_log_entries_list(const std::vector<MetaLogEntry>& entries);

}  // namespace zelvo::py
