// The module-level functions that the zelvo_core body binds, defined next to their bodies.
#pragma once

#include "python.hpp"

namespace zelvo::py {

PyMethodDef& register_physics_override_definition();
PyMethodDef& clear_physics_overrides_definition();

}  // namespace zelvo::py
