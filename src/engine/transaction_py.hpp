// Transaction: pending changes, the delta log and the shadow copies of one unit of work.
#pragma once

#include "base/sync.hpp"
#include "binding/instance.hpp"
#include "engine/delta_log.hpp"
#include "engine/engine_py.hpp"
#include "engine/outbox_py.hpp"
#include "engine/overlay_py.hpp"
#include "zones/zones.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zelvo::py {

using DeltaEntry = Delta<Ref>;

struct Shadow {
    Ref copy;
    Ref original;  // held so that the original's identity cannot be reused while the entry lives
};

// The original a shadow was made of for a path, and the zone its maker decided for that path.
struct ShadowedPlace {
    Ref original;
    Zone zone = Zone::Data;
};

// The collections a transaction shares with its helpers, each behind its own mutex.
// Lock order: shadow_cache before shadow_paths and original_paths; shadow_paths before delta_log.
struct TransactionRecords {
    // Every write appends an entry; growing moves entries without releasing a reference.
    Guarded<DeltaLog<Ref>> delta_log;
    Guarded<std::unordered_map<std::uintptr_t, Shadow>> shadow_cache;
    Guarded<std::unordered_map<std::string, Ref>> shadow_paths;
    Guarded<std::unordered_map<std::string, ShadowedPlace>> original_paths;
    // For each path whose shadow inference reported, a copy of the shadow as it was then, so a
    // later run reports it again only when it changed since.
    Guarded<std::unordered_map<std::string, Ref>> reported;
};

struct Transaction {
    static constexpr ClassId class_id = ClassId::Transaction;

    std::uint64_t write_timeout_ms = 5000;
    Ref engine;
    // The engine's schema slot, outbox and installs, reached without borrowing the engine
    // object, so that a commit is not refused while another thread's compare-and-swap holds it.
    SharedObjectSlot engine_schema;
    SharedOutboxBuffer engine_outbox;
    SharedInstalls engine_installs;
    Ref pending_data;  // dict
    // Most transactions write one buffer and make no shadow, no outbox message and no process
    // view, so these are made when first needed (by the *_of functions below; null until then).
    // They are touched only under the interpreter lock, which is what lets a shared borrow make
    // them.
    mutable Ref pending_heavy;   // dict
    mutable Ref pending_signal;  // list
    mutable SharedOutboxBuffer outbox;
    mutable std::unique_ptr<TransactionRecords> records;
    mutable SharedOverlay overlay;  // the copy-on-write view of the processes run in this transaction
    // Put in the current-transaction slot of some context at least once: only then has leaving
    // the block a slot to clear.
    mutable bool put_in_slot = false;
    std::optional<std::chrono::steady_clock::time_point> start_time;
};

PyObject* pending_heavy_of(const Transaction& tx);
PyObject* pending_signal_of(const Transaction& tx);
const SharedOutboxBuffer& outbox_of(const Transaction& tx);
TransactionRecords& records_of(const Transaction& tx);
const SharedOverlay& overlay_of(const Transaction& tx);

// The version of a commit whose state moved since its build: its changes merged into `state`,
// the state installed now, without validating again.
Ref commit_rebuilt_on(const CommitInput& input, PyObject* state);

// A new Transaction object of the class itself, committing into `engine`.
Ref new_transaction_object(const Object<ZelvoEngine>& engine, std::uint64_t write_timeout_ms);

// Shadow copies and the delta log. A path comes with its zone when its maker decided one (a
// proxy's child); a path a caller gives is classified by its text. Heavy-zone values are never
// copied, and heavy-zone writes go to the heavy buffer at commit.
Ref get_shadow(const Transaction& tx, PyObject* value, std::optional<std::string_view> path, Zone zone);
Ref get_shadow(const Transaction& tx, PyObject* value, std::optional<std::string_view> path);
void log_delta(const Transaction& tx, std::string path, Ref old_val, Ref new_val, Zone zone);
void log_delta(const Transaction& tx, std::string path, Ref old_val, Ref new_val);
// Lists a write made through a process's view in the delta log of `transaction` (a Transaction
// object); the commit takes it from the overlay, not from the log.
void log_view_write(PyObject* transaction, std::string path, Ref old_val, Ref new_val);
// Records a "SET" delta for every shadow made for a path that differs from what was last
// reported for it (its original, the first time).
void infer_shadow_deltas(const Transaction& tx);
// The "SET" entries with a new value, in log order, as the commit would see them after an
// inference run now; nothing is recorded.
std::vector<CommitWrite<Ref>> set_deltas_with_inference_preview(const Transaction& tx);
std::vector<CommitWrite<Ref>> set_deltas(const Transaction& tx);
Ref shadow_updates(const Transaction& tx);
bool is_known_shadow(const Transaction& tx, PyObject* object);
Ref delta_log_paths(const Transaction& tx);

}  // namespace zelvo::py
