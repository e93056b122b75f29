// The proxies that State and ProcessContext hand out over their "domain" and "global" entries.
#include "binding/convert.hpp"
#include "engine/current_tx_py.hpp"
#include "engine/process_context_py.hpp"
#include "engine/transaction_py.hpp"
#include "proxy/proxy_py.hpp"
#include "structures/state_py.hpp"
#include "zones/capabilities.hpp"

namespace zelvo::py {

namespace {

// A new proxy over the stored entry itself (no transaction); None when the entry is absent.
Ref entry_view_proxy(const State& state, const char* entry, bool read_only, Capabilities capabilities) {
    const Ref* stored = state.data.find(entry);
    if (!stored) return Ref::none();
    return create(
        classified(SupervisorProxy{.path = entry, .target = *stored, .read_only = read_only, .capabilities = capabilities}));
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

}  // namespace

Ref state_domain(const Shared<State>& self) { return entry_view_proxy(*self, "domain", true, capability::READ); }
Ref state_global(const Shared<State>& self) { return entry_view_proxy(*self, "global", true, capability::READ); }

Ref state_domain_proxy(const Shared<State>& self, std::optional<bool> read_only) {
    return entry_view_proxy(*self, "domain", read_only.value_or(true), capability::READ);
}

Ref process_context_domain(const Shared<ProcessContext>& self) { return entry_proxy(*self, "domain"); }
Ref process_context_global(const Shared<ProcessContext>& self) { return entry_proxy(*self, "global"); }

}  // namespace zelvo::py
