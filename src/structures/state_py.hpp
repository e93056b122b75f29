// State: the immutable, versioned record of the four zones and the versions of their keys.
#pragma once

#include "base/locked_shared.hpp"
#include "binding/allocator.hpp"
#include "binding/instance.hpp"
#include "signals/channel.hpp"
#include "structures/hamt.hpp"
#include "structures/meta_log.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zelvo::py {

// States are made, copied and dropped only by Python calls and deallocation, under the
// interpreter lock, and their zone values are Python references that need that lock anyway: so
// their maps count node owners without atomics (see PlainRefCount), and take their nodes and
// leaves from the interpreter's allocator.
template <class V>
using LockedMap = PersistentMap<V, SeededStringHash, InterpreterAllocator<std::byte>, PlainRefCount>;

// A value of the data or heavy zone: the stored object, with the version that last wrote its key
// in that zone and the key as a Python str. Keeping the version with the value saves update a
// second path copy, in a separate map of versions, for every key it writes; keeping the str
// (with its cached hash) lets a view insert stored objects without making and hashing every key
// anew. It is a Ref, so code that wants only the object reads it as one
// (`const Ref* stored = state.data.find(key)`).
struct ZoneValue : Ref {
    std::uint64_t version = 0;
    Ref key;
};
using ZoneMap = LockedMap<ZoneValue>;

// What a zone's views are made from, kept with the state: a dict of the zone as it was at some
// version of the lineage (its keys as str objects), which no one outside ever sees, and the keys
// written since. A view is a copy of that dict with those keys set from the zone, so a view costs
// one dict copy, however many versions the lineage made since the dict was built. The list of
// keys is shared from version to version and bounded (past `kMaxWrittenKeys` the next view
// builds a new dict). Touched only under the interpreter lock.
struct WrittenKey {
    Ref key;
    std::shared_ptr<const WrittenKey> next;
};
struct ZoneViewCache {
    static constexpr std::size_t kMaxWrittenKeys = 1024;
    std::shared_ptr<const Ref> base;  // the dict, or null until a view of the lineage builds one
    std::shared_ptr<const WrittenKey> written;
    std::size_t written_count = 0;
};
struct ViewCaches {
    ZoneViewCache data;
    ZoneViewCache heavy;
};

// The signal channel's sending end and the meta log of a lineage. restrict_view's handle has a
// sender of its own and the same log.
struct Lineage {
    signals::Sender signal_sender;
    SharedMetaLog meta_log;
};

struct State {
    static constexpr ClassId class_id = ClassId::State;

    ZoneMap data{};
    ZoneMap heavy{};
    // What the versions of one lineage share, counted once for all of them: an update copies one
    // plain count instead of counting a sender and a log of its own.
    LockedShared<Lineage> lineage;
    // The version that last wrote "key.subkey", for each key of a dict value written by update
    // (one level deep). The versions of top-level keys are in the zones: see key_version().
    LockedMap<std::uint64_t> subkey_versions{};
    // The signals of the update that made this version, and only those.
    LockedMap<std::string> signal_values{};
    std::uint64_t meta_capacity = 0;
    std::uint64_t version = 0;
    // Shared by the handles of one state (restrict_view shares its maps, so its views too). Made
    // when a view is first asked for (see view_caches_of), so a lineage that never makes views
    // allocates none; an update carries them on once they exist. Touched only under the
    // interpreter lock, which is what lets a view fill them in through a shared borrow.
    mutable LockedShared<ViewCaches> view_caches;
};

// The state's view caches, made on first need.
ViewCaches& view_caches_of(const State& state);

// The state's key versions: the version that last wrote `key`, which is a top-level key of data
// or heavy (both zones share one entry per key) or a "key.subkey" written by update; nullopt
// when nothing wrote it. Along a lineage versions only grow (update refuses to wrap), so the last
// write to a text is the largest version recorded for it in the two zones and subkey_versions.
std::optional<std::uint64_t> key_version(const State& state, std::string_view key);

// The constructor's work, also used by the engine for its first state.
State state_new(PyObject* data, PyObject* heavy, std::uint64_t version, std::uint64_t meta_capacity);
// A merge whose result is known already: merging `changes` into `base` gives `merged`.
struct KnownMerge {
    PyObject* changes;
    PyObject* base;
    PyObject* merged;
};

// Whether an update sends its signals on the lineage's channel, or only records them: a commit
// built again on a newer version of the lineage sent them when it was first built.
enum class SignalSends : bool { send, record_only };

// The next version: the receiver is never changed; the result's version is one higher. Where a
// data value is one of `known`'s `changes` and the state holds its `base` under that key, the
// stored value is its `merged` instead of a new merged copy (the same contents, one copy less).
State state_update(const State& state, PyObject* data, PyObject* heavy, PyObject* signal, std::span<const KnownMerge> known = {},
                   SignalSends sends = SignalSends::send);

// The getters and method that hand out read-only proxies over "domain" and "global". A proxy is
// built in a room above this one, so these are declared here, for the class's table, and defined
// in proxy/state_proxies_py.cpp.
Ref state_domain(const Shared<State>& self);
Ref state_global(const Shared<State>& self);
Ref state_domain_proxy(const Shared<State>& self, std::optional<bool> read_only);

}  // namespace zelvo::py
