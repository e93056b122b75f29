// The Python face of the conflict manager: how the engine hands out RetryDecision objects.
#pragma once

#include "binding/instance.hpp"
#include "conflict/conflict_core.hpp"

namespace zelvo::py {

template <>
struct ClassOf<RetryDecision> {
    static constexpr ClassId id = ClassId::RetryDecision;
};

// A new RetryDecision object holding a copy of `decision`.
Ref new_retry_decision(const RetryDecision& decision);

}  // namespace zelvo::py
