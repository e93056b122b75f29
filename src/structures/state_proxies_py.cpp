// State.domain, State.global and State.domain_proxy: read-only proxies over two data entries.
#include "structures/state_proxies.hpp"

#include "proxy/proxy.hpp"
#include "zones/capabilities.hpp"

namespace zelvo::py {

namespace {

// A new proxy over the stored entry itself, with READ only; None when the entry is absent.
Ref entry_proxy(const State& state, const char* entry, bool read_only) {
    const Ref* stored = state.data.find(entry);
    if (!stored) return Ref::none();
    return create(SupervisorProxy{.path = entry, .target = *stored, .read_only = read_only, .capabilities = capability::READ});
}

}  // namespace

Ref state_domain(const Shared<State>& self) { return entry_proxy(*self, "domain", true); }
Ref state_global(const Shared<State>& self) { return entry_proxy(*self, "global", true); }

Ref state_domain_proxy(const Shared<State>& self, std::optional<bool> read_only) {
    return entry_proxy(*self, "domain", read_only.value_or(true));
}

}  // namespace zelvo::py
