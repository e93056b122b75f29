// ZelvoEngine: slots and flags, conflict reports, state installation and outbox delivery.
#include "engine/engine_py.hpp"

#include "binding/bind.hpp"
#include "binding/call.hpp"
#include "binding/objects.hpp"
#include "conflict/conflict_py.hpp"
#include "engine/process_context_py.hpp"
#include "engine/transaction_py.hpp"
#include "structures/state_py.hpp"

#include <utility>

namespace zelvo::py {

void store_in_slot(ObjectSlot& slot, Ref value) {
    std::optional<Ref> displaced(std::move(value));
    slot.lock()->swap(displaced);
}

std::optional<Ref> read_slot(ObjectSlot& slot) { return *slot.lock(); }

Ref install_state(ZelvoEngine& engine, Ref next) {
    Ref replaced = std::exchange(engine.state, std::move(next));
    ++engine.installs->count;
    return replaced;
}

const HandedVersion* EngineInstalls::handed_over(PyObject* version) const noexcept {
    for (auto handing = handed.rbegin(); handing != handed.rend(); ++handing)
        if (handing->version == version) return &*handing;
    return nullptr;
}

namespace {

ZelvoEngine new_engine() {
    Ref state = create(state_new(nullptr, nullptr, 0, 1000));
    return ZelvoEngine{
        .state = std::move(state),
        .outbox = make_outbox_buffer(),
        .worker = std::make_shared<ObjectSlot>(),
        .schema = std::make_shared<ObjectSlot>(),
        .audit_system = std::make_shared<ObjectSlot>(),
        .strict_guards = std::make_shared<Guarded<bool>>(false),
        .strict_cas = std::make_shared<Guarded<bool>>(false),
        .conflict_manager = std::make_shared<ConflictManager>(5, 2),
        .installs = std::make_shared<EngineInstalls>(),
    };
}

Ref construct(PyTypeObject* type) { return create_of_type(new_engine(), type); }

void set_audit_system(const Shared<ZelvoEngine>& self, Ref audit) { store_in_slot(*self->audit_system, std::move(audit)); }
void set_schema(const Shared<ZelvoEngine>& self, Ref schema) { store_in_slot(*self->schema, std::move(schema)); }
void attach_worker(const Shared<ZelvoEngine>& self, Ref worker) { store_in_slot(*self->worker, std::move(worker)); }
void set_strict_guards(const Shared<ZelvoEngine>& self, bool enabled) { *self->strict_guards->lock() = enabled; }
void set_strict_cas(const Shared<ZelvoEngine>& self, bool enabled) { *self->strict_cas->lock() = enabled; }

Ref report_conflict(const Shared<ZelvoEngine>& self, std::string process_name) {
    return new_retry_decision(self->conflict_manager->report_conflict(process_name));
}

void report_success(const Shared<ZelvoEngine>& self, std::string process_name) {
    self->conflict_manager->report_success(process_name);
}

Ref state(const Shared<ZelvoEngine>& self) { return self->state; }
Ref outbox(const Shared<ZelvoEngine>& self) { return create(OutboxCollector{self->outbox}); }

Ref transaction(const Shared<ZelvoEngine>& self, std::uint64_t write_timeout_ms) {
    return new_transaction_object(Object<ZelvoEngine>::of(self.object()), write_timeout_ms);
}

// The replaced state is released inside the exclusive borrow: a use of the engine from its
// release (a __del__) fails with the borrow's RuntimeError. A version that a transaction's commit
// handed to an overridden commit_state (this is its super() call, from any thread) is built
// again on the state installed now when that moved since its build, so what others installed
// meanwhile stays; built again holding the engine, it cannot be overtaken.
void commit_state(const Exclusive<ZelvoEngine>& self, Object<State> state) {
    Ref next = state.ref();
    const HandedVersion* handed = self->installs->handed_over(state.get());
    if (handed && self->installs->count != handed->installs_at_build) {
        const std::shared_ptr<const CommitInput> changes = handed->changes;  // the merge may run Python code
        next = commit_rebuilt_on(*changes, self->state.get());
        check_type<State>(next.get());
    }
    Ref replaced = install_state(*self, std::move(next));
}

// The engine is not borrowed while the worker runs, so a worker may commit into the same engine.
// When the worker fails, the messages it has not seen go back to the front of the buffer.
void process_outbox(const Object<ZelvoEngine>& self) {
    SharedOutboxBuffer buffer;
    std::optional<Ref> worker;
    {
        Shared<ZelvoEngine> engine = self.borrow();
        buffer = engine->outbox;
        worker = read_slot(*engine->worker);
    }
    OutboxBuffer::Messages messages = buffer->drain();
    if (!worker) return;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        Ref message = create(OutboxMsg(messages[i]));
        Ref result = Ref::steal(call_raw(worker->get(), message));
        if (!result) {
            Error error = Error::fetch();
            buffer->prepend(OutboxBuffer::Messages(std::make_move_iterator(messages.begin() + std::ptrdiff_t(i) + 1),
                                                   std::make_move_iterator(messages.end())));
            throw error;
        }
    }
}

// ---- compare-and-swap ---------------------------------------------------------------------------

// The key or "key.subkey" texts a dict of changes writes, in its order, each handed to `visit`
// until it returns true (a conflict).
template <class Visit>
bool any_written_key(PyObject* changes, Visit&& visit) {
    if (!changes || !PyDict_Check(changes)) return false;
    bool found = false;
    for_each_item(changes, [&](PyObject* key, PyObject* value) {
        if (found) return;
        if (!PyUnicode_Check(key)) throw_cannot_convert(key, "PyString");
        const std::string_view text = utf8_view(key);
        if (!PyDict_Check(value)) {
            found = visit(text);
            return;
        }
        for_each_item(value, [&](PyObject* subkey, PyObject*) {
            if (found) return;
            if (!PyUnicode_Check(subkey)) throw_cannot_convert(subkey, "PyString");
            std::string dotted(text);
            found = visit(dotted.append(1, '.').append(utf8_view(subkey)));
        });
    });
    return found;
}

// Whether a key that data or heavy writes was written after `expected`: one lookup per key
// given, never a walk of the state.
bool keys_changed_since(const State& state, std::uint64_t expected, PyObject* data, PyObject* heavy) {
    const auto newer = [&](std::string_view key) {
        std::optional<std::uint64_t> version = key_version(state, key);
        return version && *version > expected;
    };
    return any_written_key(data, newer) || any_written_key(heavy, newer);
}

void validate_for_cas(const ZelvoEngine& engine, PyObject* state) {
    std::optional<Ref> schema = read_slot(*engine.schema);
    if (!schema) return;
    Ref view = check(into_python<PyObject_GetAttr>(state, interned<"data">()));
    Ref data = call_method<"to_dict">(view.get());
    if (Ref::steal(call_method_raw<"model_validate">(schema->get(), data))) return;
    Error failure = Error::fetch();
    if (!failure.is_ordinary()) throw std::move(failure);
    Ref error = std::move(failure).exception();
    raise(exc::SchemaViolationError, "Schema Violation (CAS): " + describe_exception(error.get()));
}

// The engine is held exclusively for the whole run, Python calls included: a use of the same
// engine from State.update or the schema fails with the borrow's RuntimeError.
void compare_and_swap(const Exclusive<ZelvoEngine>& self, std::uint64_t expected_version, std::optional<Ref> data,
                      std::optional<Ref> heavy, std::optional<Ref> signal, std::optional<std::string> requester) {
    ZelvoEngine& engine = *self;
    if (engine.conflict_manager->is_blocked(requester ? std::optional<std::string_view>(*requester) : std::nullopt))
        raise(exc::ContextError, "System Busy (VIP Access Only)");
    const bool strict = *engine.strict_cas->lock();
    Ref state = engine.state;
    const std::uint64_t current = Shared<State>::of(state.get())->version;
    const auto mismatch = [&](const char* why) {
        raise(exc::ContextError, std::string(strict ? "Strict CAS Mismatch" : "CAS Version Mismatch (Conflict Detected)") +
                                     ": Expected " + std::to_string(expected_version) + ", Found " + std::to_string(current) +
                                     " " + why);
    };
    PyObject* data_object = data ? data->get() : nullptr;
    PyObject* heavy_object = heavy ? heavy->get() : nullptr;
    if (current != expected_version) {
        if (strict) mismatch("(Strict CAS Enabled)");
        bool changed = keys_changed_since(*Shared<State>::of(state.get()), expected_version, data_object, heavy_object);
        if (changed) mismatch("(Keys Changed)");
    }
    PyObject* none = Py_None;
    Ref next = call_method<"update">(state.get(), data_object ? data_object : none, heavy_object ? heavy_object : none,
                                     signal ? signal->get() : none);
    validate_for_cas(engine, next.get());
    check_type<State>(next.get());
    Ref replaced = install_state(engine, std::move(next));
}

// ---- process execution --------------------------------------------------------------------------

// A coroutine function's call is returned unrun; a plain function runs on a worker thread of the
// host's loop through asyncio.to_thread. The context shares the transaction's outbox buffer.
Ref execute_process_async(const Shared<ZelvoEngine>& self, std::string, Ref func, std::optional<Ref> tx) {
    Ref is_coroutine_function = import_attribute("inspect", "iscoroutinefunction");
    const bool is_coroutine = is_true(call(is_coroutine_function.get(), func).get());
    SharedOutboxBuffer outbox = make_outbox_buffer();
    if (tx) outbox = outbox_of(*Shared<Transaction>::of(tx->get()));
    Ref context = create(
        ProcessContext{.state = self->state, .local = check(PyDict_New()), .outbox = std::move(outbox), .tx = tx ? *tx : Ref()});
    if (is_coroutine) return call(func.get(), context);
    Ref to_thread = import_attribute("asyncio", "to_thread");
    return call(to_thread.get(), func, context);
}

constinit MethodEntry methods[] = {
    method<"set_audit_system", "(audit)", &set_audit_system>(),
    method<"set_strict_guards", "(enabled)", &set_strict_guards>(),
    method<"set_strict_cas", "(enabled)", &set_strict_cas>(),
    method<"set_schema", "(schema)", &set_schema>(),
    method<"report_conflict", "(process_name)", &report_conflict>(),
    method<"report_success", "(process_name)", &report_success>(),
    method<"transaction", "(write_timeout_ms=5000)", &transaction>(),
    method<"commit_state", "(state)", &commit_state>(),
    method<"attach_worker", "(worker)", &attach_worker>(),
    method<"process_outbox", "()", &process_outbox>(),
    method<"compare_and_swap", "(expected_version, data=None, heavy=None, signal=None, requester=None)", &compare_and_swap>(),
    method<"execute_process_async", "(name, func, tx=None)", &execute_process_async>(),
    {},
};

constinit PyGetSetDef getsets[] = {
    getter<"state", &state>(),
    getter<"outbox", &outbox, "[v3.3] Expose Engine Outbox for manual flushing">(),
    {},
};

}  // namespace

Ref new_engine_object() { return create(new_engine()); }

const ClassRecord zelvo_engine_class = class_record<ZelvoEngine>({.name = "ZelvoEngine",
                                                                  .module = "zelvo_core",
                                                                  .text_signature = "()",
                                                                  .subclassable = true,
                                                                  .constructor = constructor<ZelvoEngine, &construct>(),
                                                                  .methods = methods,
                                                                  .getsets = getsets});

}  // namespace zelvo::py
