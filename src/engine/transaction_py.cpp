// Transaction: construction, the with-block lifecycle and commit, pending buffers, pickling refusal.
#include "engine/transaction_py.hpp"

#include "binding/bind.hpp"
#include "binding/call.hpp"
#include "binding/objects.hpp"
#include "engine/current_tx_py.hpp"
#include "paths/path.hpp"
#include "paths/path_writes_py.hpp"
#include "structures/state_py.hpp"
#include "zones/zones.hpp"

#include <algorithm>

namespace zelvo::py {

namespace {

Transaction new_transaction(Ref engine, std::uint64_t write_timeout_ms) {
    SharedObjectSlot schema;
    SharedOutboxBuffer engine_outbox;
    SharedInstalls installs;
    {
        Shared<ZelvoEngine> borrowed = Shared<ZelvoEngine>::held(engine.get());
        schema = borrowed->schema;
        engine_outbox = borrowed->outbox;
        installs = borrowed->installs;
    }
    return Transaction{
        .write_timeout_ms = write_timeout_ms,
        .engine = std::move(engine),
        .engine_schema = std::move(schema),
        .engine_outbox = std::move(engine_outbox),
        .engine_installs = std::move(installs),
        .pending_data = check(PyDict_New()),
    };
}

Ref construct(PyTypeObject* type, std::optional<Object<ZelvoEngine>> engine, std::uint64_t write_timeout_ms) {
    Ref engine_object = engine ? engine->ref() : new_engine_object();
    return create_of_type(new_transaction(std::move(engine_object), write_timeout_ms), type);
}

// ---- applying deltas ---------------------------------------------------------------------------

constexpr std::string_view kHeavyPrefix = "heavy.";

// Writes every "SET" delta into the pending buffers, fewest path steps first so that a parent is
// written before the paths below it; deltas with as many steps keep their log order, so the later
// of two writes to one place (say "domain[a]" and "domain.a") wins. Heavy-zone writes go to
// pending_heavy.
void apply_deltas_to_pending(const Transaction& tx) {
    std::vector<CommitWrite<Ref>> deltas = set_deltas(tx);
    order_for_commit(deltas, &CommitWrite<Ref>::path);
    for (const CommitWrite<Ref>& delta : deltas) {
        std::string_view target_path = delta.path;
        PyObject* target = tx.pending_data.get();
        if (delta.zone == Zone::Heavy) {
            target = pending_heavy_of(tx);
            if (target_path.starts_with(kHeavyPrefix)) target_path.remove_prefix(kHeavyPrefix.size());
        }
        set_value_at_path(target, target_path, delta.value.get());
    }
}

void merge_into_own(PyObject* target, PyObject* changes);

// Merges `value` into `target` at `key`, `target` being a dict of our own: where both hold dicts,
// into a copy of target's (so `target` never writes into a dict it shares); `value` itself is
// never written.
void merge_item_into_own(PyObject* target, PyObject* key, PyObject* value) {
    Ref existing = dict_get(target, key);
    if (existing && PyDict_Check(existing.get()) && PyDict_Check(value)) {
        Ref own = dict_copy(existing.get());
        merge_into_own(own.get(), value);
        dict_store(target, key, own.get());
    } else {
        dict_store(target, key, value);
    }
}

void merge_into_own(PyObject* target, PyObject* changes) {
    RecursionGuard guard(" while merging a process's changes");
    for_each_item(changes, [&](PyObject* key, PyObject* value) { merge_item_into_own(target, key, value); });
}

// The changes of the processes' views, one for each state entry they changed.
std::vector<RootChange> view_changes(const Transaction& tx) {
    return tx.overlay ? overlay_changes(*tx.overlay) : std::vector<RootChange>{};
}

// Merges `changes` into `data`, a dict of our own, each at its entry's name.
void merge_changes(const std::vector<RootChange>& changes, PyObject* data) {
    for (const RootChange& change : changes) merge_item_into_own(data, to_ref(change.name).get(), change.change.get());
}

// The pending data as a commit now would see it, without recording anything. Delta values are
// copied (their dict levels) before anything is written below them, so reading this never
// changes a shadow or a process's view.
Ref build_pending_data(const Transaction& tx) {
    Ref result = check(PyDict_New());
    for (const CommitWrite<Ref>& delta : set_deltas_with_inference_preview(tx)) {
        Ref own = PyDict_Check(delta.value.get()) ? copy_dict_tree(delta.value.get()) : delta.value;
        set_value_at_path(result.get(), delta.path, own.get());
    }
    if (PyDict_Size(tx.pending_data.get()) > 0) deep_merge_dict(result.get(), copy_dict_tree(tx.pending_data.get()).get());
    merge_changes(view_changes(tx), result.get());
    return result;
}

// ---- the with-block ----------------------------------------------------------------------------

void check_write_timeout(const Transaction& tx) {
    if (!tx.start_time) return;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *tx.start_time);
    auto elapsed_ms = std::uint64_t(std::max<std::int64_t>(elapsed.count(), 0));
    if (elapsed_ms > tx.write_timeout_ms)
        raise(exc::WriteTimeoutError, "Transaction timed out after " + std::to_string(elapsed_ms) + "ms (limit " +
                                          std::to_string(tx.write_timeout_ms) + "ms)");
}

void validate_against_schema(const Transaction& tx, PyObject* state) {
    std::optional<Ref> schema = read_slot(*tx.engine_schema);
    if (!schema) return;
    Ref view = check(into_python<PyObject_GetAttr>(state, interned<"data">()));
    Ref data = call_method<"to_dict">(view.get());
    Ref validated = Ref::steal(call_method_raw<"model_validate">(schema->get(), data));
    if (validated) return;
    Error failure = Error::fetch();
    if (!failure.is_ordinary()) throw std::move(failure);  // Ctrl-C is no violation
    Ref error = std::move(failure).exception();
    raise(exc::SchemaViolationError, "Schema Violation: " + describe_exception(error.get()));
}

Ref enter(const Exclusive<Transaction>& self) {
    self->start_time = std::chrono::steady_clock::now();
    return Ref::borrow(self.object());
}

}  // namespace

// What State.update gets: copies of the pending dicts' dict levels (with the processes' changes
// merged in), so that no dict the transaction goes on merging into is ever installed.
struct CommitInput {
    Ref data;
    Ref heavy;
    Ref signal;  // the transaction's pending signal list itself
    // A process's copy of an entry that the commit may install as it is (see KnownMerge).
    std::vector<KnownMerge> known;
    std::vector<RootChange> changes;  // holds what `known` points to
    // The lineage whose channel the signals went out on when the version was first built: built
    // again on a later version of it, the commit sends them no second time.
    LockedShared<Lineage> signals_sent_on;
};

namespace {

CommitInput commit_input(const Transaction& tx) {
    std::vector<RootChange> changes = view_changes(tx);
    CommitInput input{.data = copy_dict_tree(tx.pending_data.get()),
                      .heavy = tx.pending_heavy ? copy_dict_tree(tx.pending_heavy.get()) : Ref(),
                      .signal = tx.pending_signal,
                      .changes = std::move(changes)};
    merge_changes(input.changes, input.data.get());
    for (const RootChange& change : input.changes) {
        if (!change.copy) continue;
        // Only when the change went into the data as it is (no pending data at that key).
        Ref in_data = dict_get(input.data.get(), to_ref(change.name).get());
        if (in_data.is(change.change.get()))
            input.known.push_back({.changes = change.change.get(), .base = change.base.get(), .merged = change.copy.get()});
    }
    return input;
}

// `state` with the commit's changes merged in. A State of the class itself is updated directly;
// any other is reached by its attribute "update", so that a subclass's own update takes part.
// `input.heavy` and `input.signal` are null when the transaction made none: State.update leaves
// out a zone it is given nothing for, and a subclass's update gets empty ones.
Ref next_state(PyObject* state, const CommitInput& input) {
    if (Py_TYPE(state) == type_of<State>()) {
        const Shared<State> base = Shared<State>::held(state);
        const SignalSends sends =
            input.signals_sent_on.get() == base->lineage.get() ? SignalSends::record_only : SignalSends::send;
        return create(state_update(*base, input.data.get(), input.heavy.get(), input.signal.get(), input.known, sends));
    }
    Ref heavy = input.heavy ? input.heavy : check(PyDict_New());
    Ref signals = input.signal ? input.signal : check(PyList_New(0));
    return call_method<"update">(state, input.data, heavy, signals);
}

void note_signals_sent(CommitInput& input, PyObject* built) {
    if (input.signal && is_instance<State>(built)) input.signals_sent_on = Shared<State>::held(built)->lineage;
}

// A commit into the engine class itself, which is read and installed into directly. When another
// commit installed since the build, the changes are merged into the state installed now. A merge
// that runs no Python code (the module's own classes holding plain values) cannot be overtaken;
// one that runs some (a State subclass's update, a signal value's __str__) may be, and is then
// made once more holding the engine, which nothing can overtake. Returns the state replaced.
[[nodiscard]] Ref install_into_engine(PyObject* engine_object, const EngineInstalls& installs, Ref next,
                                      std::uint64_t installs_at_build, const CommitInput& input) {
    if (installs.count != installs_at_build) {
        installs_at_build = installs.count;
        Ref current = Shared<ZelvoEngine>::held(engine_object)->state;
        next = next_state(current.get(), input);
    }
    Exclusive<ZelvoEngine> engine = Exclusive<ZelvoEngine>::held(engine_object);
    if (installs.count != installs_at_build) next = next_state(engine->state.get(), input);
    check_type<State>(next.get());  // as commit_state's argument check would
    return install_state(*engine, std::move(next));
}

// Lists a version in its engine's hand-overs for as long as an overridden commit_state has it.
class HandOver {
public:
    HandOver(SharedInstalls installs, HandedVersion handed) : installs_(std::move(installs)), version_(handed.version) {
        installs_->handed.push_back(std::move(handed));
    }
    ~HandOver() {
        std::vector<HandedVersion>& handed = installs_->handed;
        auto found = std::find_if(handed.rbegin(), handed.rend(), [&](const HandedVersion& h) { return h.version == version_; });
        if (found == handed.rend()) return;
        // Taken out before it goes: releasing the commit's changes may run Python code, which
        // may hand over another version.
        const std::shared_ptr<const CommitInput> released = std::move(found->changes);
        handed.erase(std::next(found).base());
    }
    HandOver(const HandOver&) = delete;
    HandOver& operator=(const HandOver&) = delete;

private:
    SharedInstalls installs_;
    PyObject* version_;
};

// The engine is reached by attribute ("state", "commit_state") when it is a subclass, so that an
// override takes part. The build reads the state first, so that a commit made inside a
// compare-and-swap of the same engine fails at once. It validates once: when another commit
// installed meanwhile (another thread's, or one that the schema's own code made), the changes are
// merged into the state installed then, without validating again, and never overwrite it. No
// commit waits for another, and none builds again after validating. The outbox goes to the
// engine once the version is installed.
void commit_on_exit(const Transaction& tx) {
    check_write_timeout(tx);
    infer_shadow_deltas(tx);
    apply_deltas_to_pending(tx);
    CommitInput input = commit_input(tx);
    PyObject* engine = tx.engine.get();
    const bool plain = Py_TYPE(engine) == type_of<ZelvoEngine>();
    // Counted before the state is read: the state has not moved while the count stays.
    const std::uint64_t installs_at_build = tx.engine_installs->count;
    Ref state =
        plain ? Shared<ZelvoEngine>::held(engine)->state : check(into_python<PyObject_GetAttr>(engine, interned<"state">()));
    Ref next = next_state(state.get(), input);
    note_signals_sent(input, next.get());
    validate_against_schema(tx, next.get());
    if (plain) {
        Ref replaced = install_into_engine(engine, *tx.engine_installs, std::move(next), installs_at_build, input);
    } else {
        const HandOver handed(tx.engine_installs, {.version = next.get(),
                                                   .installs_at_build = installs_at_build,
                                                   .changes = std::make_shared<const CommitInput>(std::move(input))});
        call_method<"commit_state">(engine, next);
    }
    if (tx.overlay) overlay_seal(*tx.overlay);
    if (tx.outbox) tx.outbox->move_all_into(*tx.engine_outbox);
}

// Leaving the block ends the transaction for the caller's context, whether it committed or not.
void exit(const Shared<Transaction>& self, std::optional<Ref> exc_type, std::optional<Ref>, std::optional<Ref>) {
    const auto end_for_caller = [&] {
        if (self->put_in_slot) clear_current_tx_slot_if(self.object());
    };
    try {
        if (!exc_type) commit_on_exit(*self);
    } catch (...) {
        try {
            end_for_caller();
        } catch (...) {  // the commit's own error is the one to report
        }
        throw;
    }
    end_for_caller();
}

// ---- methods -----------------------------------------------------------------------------------

void update(const Shared<Transaction>& self, std::optional<Ref> data, std::optional<Ref> heavy, std::optional<Ref> signal) {
    if (data) {
        if (!PyDict_Check(data->get())) raise(exc::ContextError, "update data must be a dict");
        deep_merge_dict_owned(self->pending_data.get(), data->get());
    }
    if (heavy) {
        if (!PyDict_Check(heavy->get())) raise(exc::ContextError, "heavy update data must be a dict");
        deep_merge_dict_owned(pending_heavy_of(*self), heavy->get());
    }
    if (signal) check_status(PyList_Append(pending_signal_of(*self), signal->get()));
}

Ref get_shadow_updates(const Shared<Transaction>& self) { return shadow_updates(*self); }
Ref build_pending_from_deltas(const Shared<Transaction>& self) { return build_pending_data(*self); }
Ref get_delta_log(const Shared<Transaction>& self) { return delta_log_paths(*self); }
void flush_outbox(const Shared<Transaction>& self) {
    if (self->outbox) self->outbox->move_all_into(*self->engine_outbox);
}
void infer(const Shared<Transaction>& self) { infer_shadow_deltas(*self); }
void commit(const Shared<Transaction>& self) { apply_deltas_to_pending(*self); }

Ref shadow(const Shared<Transaction>& self, Ref value, std::optional<std::string> path) {
    return get_shadow(*self, value.get(), path);
}

void log_delta_method(const Shared<Transaction>& self, std::string path, std::optional<Ref> old_val, std::optional<Ref> new_val) {
    log_delta(*self, std::move(path), old_val.value_or(Ref()), new_val.value_or(Ref()));
}

// Reports through here are checked and deliberately leave no trace: writes through guards
// reach the next version by shadow inference.
void log_internal(const Shared<Transaction>&, std::string, std::string, Ref, Ref, Ref, std::optional<std::string>) {}

void reduce(const Shared<Transaction>&) {
    raise(exc::RuntimeError,
          "Transaction objects cannot be pickled/deepcopied. They are transient controllers with scoped lifecycle. Use "
          "contextvars to access the active transaction.");
}

void deep_copy(const Shared<Transaction>&, Ref) {
    raise(exc::RuntimeError, "Transaction objects cannot be deepcopied. They are transient controllers with scoped lifecycle.");
}

bool known_shadow(const Shared<Transaction>& self, Ref object) { return is_known_shadow(*self, object.get()); }

Ref outbox(const Shared<Transaction>& self) { return create(OutboxCollector{outbox_of(*self)}); }
std::uint64_t write_timeout_ms(const Shared<Transaction>& self) { return self->write_timeout_ms; }
Ref pending_data(const Shared<Transaction>& self) { return build_pending_data(*self); }
Ref pending_heavy(const Shared<Transaction>& self) { return Ref::borrow(pending_heavy_of(*self)); }
Ref pending_signal(const Shared<Transaction>& self) { return Ref::borrow(pending_signal_of(*self)); }

constinit MethodEntry methods[] = {
    method<"update", "(data=None, heavy=None, signal=None)", &update>(),
    method<"get_shadow_updates", "()", &get_shadow_updates,
           "Get shadow updates keyed by root path (e.g., 'domain' -> shadow_dict)\nThis extracts all modified root-level objects "
           "for committing to State.">(),
    method<"build_pending_from_deltas", "()", &build_pending_from_deltas,
           "[v3.1 Delta Replay] Build pending_data from delta_log by replaying mutations">(),
    method<"get_delta_log", "()", &get_delta_log, "[v3.1.2] Expose raw delta log for strict contract validation">(),
    method<"flush_outbox", "()", &flush_outbox, "[v3.3] Manual Flush for Flux Engine / execute()">(),
    method<"__enter__", "()", &enter>(),
    method<"__exit__", "(_exc_type=None, _exc_value=None, _traceback=None)", &exit>(),
    method<"infer_shadow_deltas", "()", &infer, "[v3.1.2] Infer Deltas from Shadow Mutations (Differential Merging)">(),
    method<"get_shadow", "(val, path=None)", &shadow, "Internal: Get shadow copy for CoW/Tracking">(),
    method<"commit", "()", &commit,
           "[v3.1 Zero Trust] Commit Delta Log to Pending State\nThis applies the implicit mutations (captured in shadow "
           "objects) to the pending_data/heavy buffers.">(),
    method<"log_delta", "(path, old_val=None, new_val=None)", &log_delta_method, "[v3.1 Zero Trust] Log operation for Audit">(),
    method<"log_internal", "(_path, _op, _new_val=None, _old_val=None, _obj_ref=None, _key=None)", &log_internal,
           "Internal: Log operation for Audit (Full)">(),
    method<"__reduce__", "()", &reduce,
           "[v3.4] Fail-fast: Transaction cannot be pickled/deepcopied.\nPrevents silent corruption if Transaction leaks into "
           "serializable paths.">(),
    method<"__deepcopy__", "(_memo)", &deep_copy>(),
    method<"is_known_shadow", "(obj)", &known_shadow, "[INC-013] Helper: Check if object is a tracked Shadow.">(),
    {},
};

constinit PyGetSetDef getsets[] = {
    getter<"outbox", &outbox>(),
    getter<"write_timeout_ms", &write_timeout_ms>(),
    getter<"pending_data", &pending_data>(),
    getter<"pending_heavy", &pending_heavy>(),
    getter<"pending_signal", &pending_signal>(),
    {},
};

}  // namespace

PyObject* pending_heavy_of(const Transaction& tx) {
    if (!tx.pending_heavy) tx.pending_heavy = check(PyDict_New());
    return tx.pending_heavy.get();
}

PyObject* pending_signal_of(const Transaction& tx) {
    if (!tx.pending_signal) tx.pending_signal = check(PyList_New(0));
    return tx.pending_signal.get();
}

const SharedOutboxBuffer& outbox_of(const Transaction& tx) {
    if (!tx.outbox) tx.outbox = make_outbox_buffer();
    return tx.outbox;
}

TransactionRecords& records_of(const Transaction& tx) {
    if (!tx.records) tx.records = std::make_unique<TransactionRecords>();
    return *tx.records;
}

const SharedOverlay& overlay_of(const Transaction& tx) {
    if (!tx.overlay) tx.overlay = SharedOverlay::make();
    return tx.overlay;
}

Ref commit_rebuilt_on(const CommitInput& input, PyObject* state) { return next_state(state, input); }

Ref new_transaction_object(const Object<ZelvoEngine>& engine, std::uint64_t write_timeout_ms) {
    return create(new_transaction(engine.ref(), write_timeout_ms));
}

const ClassRecord transaction_class = class_record<Transaction>({.name = "Transaction",
                                                                 .module = "zelvo_core",
                                                                 .text_signature = "(engine=None, write_timeout_ms=5000)",
                                                                 .constructor = constructor<Transaction, &construct>(),
                                                                 .methods = methods,
                                                                 .getsets = getsets});

}  // namespace zelvo::py
