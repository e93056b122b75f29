// ProcessContext: its fields and attribute fallback to the state (its proxies: proxy/state_proxies_py.cpp).
#include "engine/process_context_py.hpp"

#include "binding/bind.hpp"
#include "binding/call.hpp"
#include "binding/objects.hpp"
#include "engine/transaction_py.hpp"
#include "structures/state_py.hpp"

namespace zelvo::py {

namespace {

// Builds the context around the given state and dict, which is kept as it is, with a fresh outbox
// buffer of its own. Without `tx` the transaction field stays null, which marks the context as
// read-only.
Ref construct(PyTypeObject* type, Object<State> state, Dict local, std::optional<Object<Transaction>> tx) {
    return create_of_type(ProcessContext{state.ref(), std::move(local.ref), make_outbox_buffer(), tx ? tx->ref() : Ref()}, type);
}

// A read-only context, whose tx is null, reports None here.
Ref transaction(const Shared<ProcessContext>& self) { return self->tx ? self->tx : Ref::none(); }
Ref state(const Shared<ProcessContext>& self) { return self->state; }
Ref local(const Shared<ProcessContext>& self) { return self->local; }
// Each read wraps the same shared buffer in a new Outbox object, so messages put through any of
// them land in one buffer.
Ref outbox(const Shared<ProcessContext>& self) { return create(Outbox{self->outbox}); }

// Names the context does not define are looked up on its state (ctx.data, ctx.version, ...).
Ref get_attribute(const Shared<ProcessContext>& self, PyObject* name) {
    // The context's own getters come first, so ctx.state gives the State itself rather than an
    // attribute of that name on it.
    if (Ref found = generic_attribute(self.object(), name)) return found;
    // An ordinary failure on the state is dropped here, so the error below names the context
    // instead.
    if (Ref found = unless_ordinary_error(into_python<PyObject_GetAttr>(self->state.get(), name))) return found;
    raise(exc::AttributeError, "'ProcessContext' object has no attribute '" + std::string(utf8_view(name)) + "'");
}

// Three pairs of names share one getter each: transaction and tx, domain and domain_ctx, global
// and global_ctx.
constinit PyGetSetDef getsets[] = {
    getter<"transaction", &transaction>(),
    getter<"global_ctx", &process_context_global>(),
    getter<"domain_ctx", &process_context_domain>(),
    getter<"domain", &process_context_domain,
           "[FIX v3.3] Explicit Domain Getter \u2014 Transaction NOT injected into SupervisorProxy.\n"
           "SupervisorProxy queries contextvars for Transaction when it needs to log or COW.">(),
    getter<"global", &process_context_global, "[FIX v3.3] Explicit Global Getter \u2014 same pattern as domain">(),
    getter<"state", &state>(),
    getter<"local", &local>(),
    getter<"outbox", &outbox>(),
    getter<"tx", &transaction>(),
    {},
};

// Only attribute lookup is overridden; every other slot keeps its default.
constinit const SlotEntry slots[] = {
    slot(Py_tp_getattro, &binary_slot<&get_attribute>),
    {},
};

}  // namespace

const ClassRecord process_context_class = class_record<ProcessContext>({.name = "ProcessContext",
                                                                        .module = "zelvo_core",
                                                                        .text_signature = "(state, local, tx=None)",
                                                                        .doc = "Ephemeral Context passed to Process",
                                                                        .constructor = constructor<ProcessContext, &construct>(),
                                                                        .slots = slots,
                                                                        .getsets = getsets});

}  // namespace zelvo::py
