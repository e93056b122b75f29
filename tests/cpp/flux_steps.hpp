// Short builders of flux steps for the tests: P(name), W(condition, body), I(condition, then, else), R(steps).
#pragma once

#include "fsm/flux.hpp"

#include <string>
#include <utility>

namespace zelvo::testing {

inline FluxStep P(std::string name) { return FluxStep{FluxStep::Process{.name = std::move(name)}}; }
inline FluxStep W(std::string condition, FluxSteps body) {
    return FluxStep{FluxStep::While{.condition = std::move(condition), .do_steps = std::move(body)}};
}
inline FluxStep I(std::string condition, FluxSteps then_steps, FluxSteps else_steps) {
    return FluxStep{FluxStep::If{
        .condition = std::move(condition), .then_steps = std::move(then_steps), .else_steps = std::move(else_steps)}};
}
inline FluxStep R(FluxSteps steps) { return FluxStep{FluxStep::Run{.steps = std::move(steps)}}; }

}  // namespace zelvo::testing
