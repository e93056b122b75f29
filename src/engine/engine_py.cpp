// ZelvoEngine: slots and flags, conflict reports, state installation and outbox delivery.
#include "engine/engine.hpp"

#include "conflict/conflict_py.hpp"
#include "engine/transaction.hpp"
#include "module/bind.hpp"
#include "module/call.hpp"
#include "module/members.hpp"
#include "structures/state.hpp"

namespace zelvo::py {

void store_in_slot(ObjectSlot& slot, Ref value) {
    std::optional<Ref> displaced(std::move(value));
    slot.lock()->swap(displaced);
}

std::optional<Ref> read_slot(ObjectSlot& slot) { return *slot.lock(); }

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

void commit_state(const Exclusive<ZelvoEngine>& self, Object<State> state) { self->state = state.ref(); }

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
    {},
};

constinit PyGetSetDef getsets[] = {
    getter<"state", &state>(),
    getter<"outbox", &outbox, "[v3.3] Expose Engine Outbox for manual flushing">(),
    {},
};

}  // namespace

Ref new_engine_object() { return create(new_engine()); }

const ClassMembers zelvo_engine_members = class_members<ZelvoEngine>({.constructor = constructor<ZelvoEngine, &construct>(), .methods = methods, .getsets = getsets});

}  // namespace zelvo::py
