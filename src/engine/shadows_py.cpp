// Shadow copies and the delta log of a transaction.
#include "engine/transaction_py.hpp"

#include "base/log_text.hpp"
#include "binding/call.hpp"
#include "binding/convert.hpp"
#include "binding/objects.hpp"
#include "zones/zones.hpp"

#include <algorithm>
#include <unordered_set>

namespace zelvo::py {

namespace {

// The address is the key of shadow_cache, so a lookup finds the shadow of that very object, never
// that of an equal one.
std::uintptr_t identity(PyObject* object) { return reinterpret_cast<std::uintptr_t>(object); }

// "SET", the only op ever written: short enough for the string's own buffer, so it allocates nothing.
constexpr std::string_view kSetOp = "SET";

// The root of a path: its text before the first "." or "[".
std::string path_root(std::string_view path) { return std::string(path.substr(0, path.find_first_of(".["))); }

// Deep-copies `value` with Python's copy.deepcopy. An ordinary failure becomes a RuntimeError that
// names the value's type and `path`; any other error is rethrown unchanged.
Ref deep_copy_for_shadow(PyObject* value, std::optional<std::string_view> path) {
    Ref copy_module = check(into_python<PyImport_ImportModule>("copy"));
    Ref copied = Ref::steal(call_method_raw<"deepcopy">(copy_module.get(), value));
    if (copied) return copied;
    Error failure = Error::fetch();
    if (!failure.is_ordinary()) throw std::move(failure);  // Ctrl-C is no isolation failure
    Ref error = std::move(failure).exception();
    raise(exc::RuntimeError, "Transaction isolation failure: cannot deepcopy object of type '" + type_name(value) + "' at path " +
                                 debug_path_text(path) + ". Store non-copyable objects in Heavy Zone instead. Original error: " +
                                 describe_exception(error.get()));
}

// Whether two values compare equal; an ordinary failure to tell counts as "not equal".
bool same_value(PyObject* left, PyObject* right) {
    // A comparison that raises TypeError, for example, yields null here, so the shadow is treated
    // as changed and gets reported.
    Ref result = unless_ordinary_error(into_python<PyObject_RichCompare>(left, right, Py_EQ));
    return result && comparison_truth(result.get(), AllTruthError::means_false);
}

struct Inference {
    std::string path;
    Ref shadow;
    Ref original;
    Zone zone;
};

// Shadows made for a path that differ from what was last reported for that path.
std::vector<Inference> changed_shadows(const Transaction& tx) {
    // Reading never creates the records, unlike records_of: a transaction that shadowed nothing
    // has nothing changed.
    if (!tx.records) return {};
    TransactionRecords& records = *tx.records;
    std::vector<std::pair<std::string, ShadowedPlace>> originals;
    {
        auto paths = records.original_paths.lock();
        // The paths are copied out and the lock is dropped, since the comparisons below run Python
        // code.
        originals.assign(paths->begin(), paths->end());
    }
    std::vector<Inference> changed;
    for (auto& [path, place] : originals) {
        Ref& original = place.original;
        Ref shadow;
        {
            auto cache = records.shadow_cache.lock();
            auto found = cache->find(identity(original.get()));
            if (found != cache->end()) shadow = found->second.copy;
        }
        if (!shadow || shadow.is(original.get())) continue;  // none, or a heavy value
        Ref last_reported;
        {
            auto reported = records.reported.lock();
            auto found = reported->find(path);
            if (found != reported->end()) last_reported = found->second;
        }
        // Once a shadow has been reported, its snapshot is the baseline. A shadow reported at [1,
        // 2] and left unchanged is not reported again, while one changed to [1, 2, 3] since then
        // is.
        PyObject* baseline = last_reported ? last_reported.get() : original.get();
        if (!same_value(shadow.get(), baseline)) changed.push_back({path, std::move(shadow), std::move(original), place.zone});
    }
    return changed;
}

}  // namespace

// With no path the value counts as Data zone, so only a value shadowed under a heavy path escapes
// copying.
Ref get_shadow(const Transaction& tx, PyObject* value, std::optional<std::string_view> path) {
    return get_shadow(tx, value, path, path ? resolve_zone(*path) : Zone::Data);
}

Ref get_shadow(const Transaction& tx, PyObject* value, std::optional<std::string_view> path, Zone zone) {
    TransactionRecords& records = records_of(tx);
    {
        auto cache = records.shadow_cache.lock();
        auto found = cache->find(identity(value));
        // A value already shadowed gets back that same copy, so every write through it reaches one
        // object.
        if (found != cache->end()) return found->second.copy;
    }
    if (path && zone == Zone::Heavy) {
        // Heavy values are never copied: each stands as its own shadow.
        // The entry is built only when it is inserted, so no reference is dropped under the lock.
        auto cache = records.shadow_cache.lock();
        // Looked up again under this lock, since another thread may have inserted the entry after
        // the first lookup released it.
        auto found = cache->find(identity(value));
        if (found == cache->end()) found = cache->emplace(identity(value), Shadow{Ref::borrow(value), Ref::borrow(value)}).first;
        return found->second.copy;
    }
    // The copy runs Python code, so no mutex is held; a racing call for the same original may
    // finish first, and then its shadow is the one that counts.
    Ref copy = deep_copy_for_shadow(value, path);
    // The copy's _lock_manager attribute is set to None. An ordinary failure to set it, as on a
    // type that takes no attributes, is let pass.
    status_unless_ordinary_error(into_python<PyObject_SetAttr>(copy.get(), interned<"_lock_manager">(), Py_None));
    Ref winner;
    // The place that a new path entry replaces is kept here until the function returns, so its
    // references are dropped only after the locks are released.
    std::optional<ShadowedPlace> displaced;
    {
        auto cache = records.shadow_cache.lock();
        auto found = cache->find(identity(value));
        if (found != cache->end()) {
            winner = found->second.copy;
        } else {
            cache->emplace(identity(value), Shadow{copy, Ref::borrow(value)});
            if (path) {
                // try_emplace keeps the first shadow made under a root: say "domain" from
                // "domain.items", even when later shadows are made under "domain.cfg".
                records.shadow_paths.lock()->try_emplace(path_root(*path), copy);
                auto originals = records.original_paths.lock();
                // operator[] creates the place for a new path; exchange puts the original and zone
                // in and moves out whatever the path held before.
                ShadowedPlace& slot = (*originals)[std::string(*path)];
                displaced.emplace(std::exchange(slot, ShadowedPlace{Ref::borrow(value), zone}));
            }
            winner = copy;
        }
    }
    return winner;
}

void log_delta(const Transaction& tx, std::string path, Ref old_val, Ref new_val, Zone zone) {
    DeltaEntry entry{
        .path = std::move(path), .op = kSetOp, .new_val = std::move(new_val), .old_val = std::move(old_val), .zone = zone};
    records_of(tx).delta_log.lock()->push_back(std::move(entry));
}

void log_delta(const Transaction& tx, std::string path, Ref old_val, Ref new_val) {
    const Zone zone = resolve_zone(path);
    log_delta(tx, std::move(path), std::move(old_val), std::move(new_val), zone);
}

void log_view_write(PyObject* transaction, std::string path, Ref old_val, Ref new_val) {
    Shared<Transaction> tx = Shared<Transaction>::of(transaction);
    DeltaEntry entry{
        .path = std::move(path), .op = kSetOp, .new_val = std::move(new_val), .old_val = std::move(old_val), .replayed = false};
    records_of(*tx).delta_log.lock()->push_back(std::move(entry));
}

void infer_shadow_deltas(const Transaction& tx) {
    // Each changed shadow becomes an inferred SET entry from original to shadow. A deep copy of it
    // becomes the path's new reported baseline, so the next call reports only later changes.
    std::vector<Inference> changed = changed_shadows(tx);
    if (changed.empty()) return;
    TransactionRecords& records = *tx.records;  // made by the shadows that changed
    std::vector<std::pair<std::string, Ref>> snapshots;
    std::vector<DeltaEntry> entries;
    Ref copier = import_attribute("copy", "deepcopy");
    for (Inference& inference : changed) {
        // Without a snapshot the original stays the baseline.
        Ref snapshot = unless_ordinary_error(call_raw(copier.get(), inference.shadow.get()));
        snapshots.emplace_back(inference.path, std::move(snapshot));
        entries.push_back(DeltaEntry{.path = inference.path,
                                     .op = kSetOp,
                                     .new_val = std::move(inference.shadow),
                                     .old_val = std::move(inference.original),
                                     .inferred = true,
                                     .zone = inference.zone});
    }
    std::vector<DeltaEntry> superseded;  // released after the lock: it holds references
    {
        auto log = records.delta_log.lock();
        superseded = replace_inferred(*log, std::move(entries));
    }
    std::vector<Ref> displaced;
    {
        auto reported = records.reported.lock();
        // The snapshots that each path held before are moved into displaced, which is released
        // only once this lock is dropped.
        for (auto& [path, snapshot] : snapshots) displaced.push_back(std::exchange((*reported)[path], std::move(snapshot)));
    }
}

std::vector<CommitWrite<Ref>> set_deltas(const Transaction& tx) {
    if (!tx.records) return {};
    auto log = tx.records->delta_log.lock();
    return commit_entries(*log);
}

std::vector<CommitWrite<Ref>> set_deltas_with_inference_preview(const Transaction& tx) {
    // This previews what infer_shadow_deltas would add. The changed shadows go into the output
    // only, with no entry logged and no snapshot taken, so a later inference still finds them
    // changed.
    std::vector<Inference> changed = changed_shadows(tx);
    std::unordered_set<std::string> paths;
    for (const Inference& inference : changed) paths.insert(inference.path);
    std::vector<CommitWrite<Ref>> out;
    if (tx.records) {
        auto log = tx.records->delta_log.lock();
        out = commit_entries(*log, paths);
    }
    for (Inference& inference : changed)
        out.push_back({.path = std::move(inference.path), .value = std::move(inference.shadow), .zone = inference.zone});
    return out;
}

Ref shadow_updates(const Transaction& tx) {
    std::vector<std::pair<std::string, Ref>> pairs;
    if (tx.records) {
        auto shadows = tx.records->shadow_paths.lock();
        auto log = tx.records->delta_log.lock();
        std::unordered_set<std::string> roots;
        // Each root counts once however many log entries fall under it; "domain.a" and "domain[b]"
        // both give "domain".
        for (const DeltaEntry& entry : *log) roots.insert(path_root(entry.path));
        for (const std::string& root : roots) {
            auto found = shadows->find(root);
            if (found != shadows->end()) pairs.emplace_back(root, found->second);
        }
    }
    Ref result = check(PyDict_New());
    // Built after both locks are released. pending_data is merged last, so its keys replace a
    // shadow given under the same root.
    for (auto& [root, shadow] : pairs) dict_store(result.get(), to_ref(root).get(), shadow.get());
    dict_update(result.get(), tx.pending_data.get());  // caller keys: their hashing may run Python code
    return result;
}

bool is_known_shadow(const Transaction& tx, PyObject* object) {
    if (!tx.records) return false;
    auto cache = tx.records->shadow_cache.lock();
    auto found = cache->find(identity(object));
    // True only when `object` is itself a key of the cache, the address of a value that get_shadow
    // was given, and that entry's original is that very object.
    return found != cache->end() && found->second.original.is(object);
}

Ref delta_log_paths(const Transaction& tx) {
    std::vector<std::string> paths;
    if (tx.records) {
        auto log = tx.records->delta_log.lock();
        // Every entry's path in log order, duplicates included; the list is built only after the
        // lock is dropped.
        for (const DeltaEntry& entry : *log) paths.push_back(entry.path);
    }
    Ref list = check(PyList_New(Py_ssize_t(paths.size())));
    for (std::size_t i = 0; i < paths.size(); ++i) PyList_SetItem(list.get(), Py_ssize_t(i), to_ref(paths[i]).release());
    return list;
}

}  // namespace zelvo::py
