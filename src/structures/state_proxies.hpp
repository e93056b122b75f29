// The State getters and method that hand out read-only proxies over "domain" and "global".
#pragma once

#include "structures/state.hpp"
#include "zones/capabilities.hpp"

#include <optional>

namespace zelvo::py {

// A new proxy over the stored entry itself (no transaction); None when the entry is absent.
Ref entry_view_proxy(const State& state, const char* entry, bool read_only, Capabilities capabilities);

Ref state_domain(const Shared<State>& self);
Ref state_global(const Shared<State>& self);
Ref state_domain_proxy(const Shared<State>& self, std::optional<bool> read_only);

}  // namespace zelvo::py
