// The State getters and method that hand out read-only proxies over "domain" and "global".
#pragma once

#include "structures/state.hpp"

#include <optional>

namespace zelvo::py {

Ref state_domain(const Shared<State>& self);
Ref state_global(const Shared<State>& self);
Ref state_domain_proxy(const Shared<State>& self, std::optional<bool> read_only);

}  // namespace zelvo::py
