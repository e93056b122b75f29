// State.domain, State.global and State.domain_proxy: read-only proxies over two data entries.
#include "structures/state_proxies.hpp"

#include "proxy/proxy.hpp"
#include "zones/capabilities.hpp"

namespace zelvo::py {

// Builds SupervisorProxy objects over the "domain" or "global" entry of a state's data map, with
// no transaction. The State getters ask for read-only proxies with READ capability, while
// domain_proxy lets the caller turn read_only off but still passes READ.
Ref entry_view_proxy(const State& state, const char* entry, bool read_only, Capabilities capabilities) {
    const Ref* stored = state.data.find(entry);
    if (!stored) return Ref::none();
    return create(
        classified(SupervisorProxy{.path = entry, .target = *stored, .read_only = read_only, .capabilities = capabilities}));
}

Ref state_domain(const Shared<State>& self) { return entry_view_proxy(*self, "domain", true, capability::READ); }
Ref state_global(const Shared<State>& self) { return entry_view_proxy(*self, "global", true, capability::READ); }

Ref state_domain_proxy(const Shared<State>& self, std::optional<bool> read_only) {
    // An omitted read_only argument yields a read-only proxy.
    return entry_view_proxy(*self, "domain", read_only.value_or(true), capability::READ);
}

}  // namespace zelvo::py
