// ProcessContext: its fields, the domain and global proxies, and attribute fallback to the state.
#include "structures/process_context.hpp"

#include "engine/transaction.hpp"
#include "module/bind.hpp"
#include "module/call.hpp"
#include "module/members.hpp"
#include "module/objects.hpp"
#include "proxy/proxy.hpp"
#include "structures/state.hpp"
#include "structures/state_proxies.hpp"
#include "zones/capabilities.hpp"

namespace zelvo::py {

namespace {

Ref construct(PyTypeObject* type, Object<State> state, Dict local, std::optional<Object<Transaction>> tx) {
    return create_of_type(ProcessContext{state.ref(), std::move(local.ref), make_outbox_buffer(), tx ? tx->ref() : Ref()}, type);
}

// Without a transaction the proxy is a read-only view of the stored entry. With one it is the
// process's view of the entry in that transaction's overlay: reads see the process's own
// writes, writes copy what they reach, and the installed state is never written.
Ref entry_proxy(const ProcessContext& context, const char* entry) {
    Ref stored;
    {
        Shared<State> state = Shared<State>::held(context.state.get());
        if (!context.tx) return entry_view_proxy(*state, entry, true, capability::DEFAULT);
        const Ref* found = state->data.find(entry);
        if (!found) return Ref::none();
        stored = *found;
    }
    set_current_tx_slot(context.tx.get());
    SharedOverlay overlay = overlay_of(*Shared<Transaction>::held(context.tx.get()));
    overlay_add_root(*overlay, entry, stored.get());
    return create(classified(SupervisorProxy{
        .path = entry,
        .target = std::move(stored),
        .read_only = false,
        .has_transaction = true,
        .is_shadow = true,
        .capabilities = capability::DEFAULT,
        .transaction = context.tx,
        .overlay = OverlayLink{.overlay = std::move(overlay), .key = to_ref(std::string_view(entry))},
    }));
}

Ref domain(const Shared<ProcessContext>& self) { return entry_proxy(*self, "domain"); }
Ref global(const Shared<ProcessContext>& self) { return entry_proxy(*self, "global"); }
Ref transaction(const Shared<ProcessContext>& self) { return self->tx ? self->tx : Ref::none(); }
Ref state(const Shared<ProcessContext>& self) { return self->state; }
Ref local(const Shared<ProcessContext>& self) { return self->local; }
Ref outbox(const Shared<ProcessContext>& self) { return create(Outbox{self->outbox}); }

// Names the context does not define are looked up on its state (ctx.data, ctx.version, ...).
Ref get_attribute(const Shared<ProcessContext>& self, PyObject* name) {
    if (Ref found = generic_attribute(self.object(), name)) return found;
    if (Ref found = unless_ordinary_error(into_python<PyObject_GetAttr>(self->state.get(), name))) return found;
    raise(exc::AttributeError, "'ProcessContext' object has no attribute '" + std::string(utf8_view(name)) + "'");
}

constinit PyGetSetDef getsets[] = {
    getter<"transaction", &transaction>(),
    getter<"global_ctx", &global>(),
    getter<"domain_ctx", &domain>(),
    getter<"domain", &domain,
           "[FIX v3.3] Explicit Domain Getter \u2014 Transaction NOT injected into SupervisorProxy.\n"
           "SupervisorProxy queries contextvars for Transaction when it needs to log or COW.">(),
    getter<"global", &global, "[FIX v3.3] Explicit Global Getter \u2014 same pattern as domain">(),
    getter<"state", &state>(),
    getter<"local", &local>(),
    getter<"outbox", &outbox>(),
    getter<"tx", &transaction>(),
    {},
};

constinit const SlotEntry slots[] = {
    slot(Py_tp_getattro, &binary_slot<&get_attribute>),
    {},
};

}  // namespace

const ClassMembers process_context_members =
    class_members<ProcessContext>({.constructor = constructor<ProcessContext, &construct>(), .slots = slots, .getsets = getsets});

}  // namespace zelvo::py
