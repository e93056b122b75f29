// The module-level functions that the zelvo_core body binds, defined next to their bodies.
#pragma once

#include "classes.hpp"

namespace zelvo::py {

extern MethodEntry register_physics_override_definition;
extern MethodEntry clear_physics_overrides_definition;

}  // namespace zelvo::py
