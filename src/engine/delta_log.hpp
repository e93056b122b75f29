// The delta log's rules: which entries a commit writes, and how an inference run replaces the
// entries of an earlier one. Templated over the value handle (a Ref in the module, plain values in
// tests), so the rules are tested without the interpreter.
#pragma once

#include "zones/zones.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zelvo {

// One recorded change. "SET" is the only op that is ever written; ops are literals, so the entry
// keeps a view of one (every write appends an entry: it stays small and allocates only its path).
template <class V>
struct Delta {
    std::string path;
    std::string_view op;
    V new_val;              // empty: absent
    V old_val;              // empty: absent
    bool inferred = false;  // made by shadow inference rather than logged by a writer
    // False for a write through a process's view: the overlay commits it, the log only lists it.
    bool replayed = true;
    // The zone of the written place, which routes the write at commit (Heavy: into the heavy
    // buffer). Decided by the writer: a proxy knows the zone of its child, which the path's text
    // cannot always tell; a path a caller logs is classified by its text.
    Zone zone = Zone::Data;
};

// One write a commit makes.
template <class V>
struct CommitWrite {
    std::string path;
    V value;
    Zone zone = Zone::Data;

    friend bool operator==(const CommitWrite&, const CommitWrite&) = default;
};

template <class V>
using DeltaLog = std::vector<Delta<V>>;

// The writes a commit makes, in log order: "SET" entries with a new value that are replayed,
// leaving out inferred entries whose path is in `superseded` (a newer inference run, not yet
// recorded, reports those paths again).
template <class V>
std::vector<CommitWrite<V>> commit_entries(const DeltaLog<V>& log, const std::unordered_set<std::string>& superseded = {}) {
    std::vector<CommitWrite<V>> out;
    for (const Delta<V>& entry : log)
        if (entry.op == "SET" && entry.new_val && entry.replayed && !(entry.inferred && superseded.count(entry.path)))
            out.push_back({.path = entry.path, .value = entry.new_val, .zone = entry.zone});
    return out;
}

// Records an inference run: its entries replace the inferred entries of the same paths and come
// after everything logged before, so for a path both logged and inferred the inferred value is
// written last. Returns the replaced entries, for the caller to release after its lock.
template <class V>
std::vector<Delta<V>> replace_inferred(DeltaLog<V>& log, std::vector<Delta<V>> fresh) {
    std::unordered_set<std::string> paths;
    for (const Delta<V>& entry : fresh) paths.insert(entry.path);
    auto stale = std::stable_partition(log.begin(), log.end(),
                                       [&](const Delta<V>& entry) { return !(entry.inferred && paths.count(entry.path)); });
    std::vector<Delta<V>> replaced(std::make_move_iterator(stale), std::make_move_iterator(log.end()));
    log.erase(stale, log.end());
    std::move(fresh.begin(), fresh.end(), std::back_inserter(log));
    return replaced;
}

}  // namespace zelvo
