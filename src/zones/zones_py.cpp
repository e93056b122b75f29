// The Python functions over the process-wide physics-override table.
#include "binding/bind.hpp"
#include "binding/classes.hpp"
#include "zones/zones.hpp"

namespace zelvo::py {

namespace {

// Hands the pair to the process-wide override table, which stores or replaces the entry for that
// exact path text and does nothing once the table is poisoned.
void register_override(std::string path, std::uint8_t caps) { register_physics_override(std::move(path), caps); }
void clear_overrides() { clear_physics_overrides(); }

}  // namespace

// Exposes the function to Python as register_physics_override with the signature text "(path,
// caps)".
constinit MethodEntry register_physics_override_definition =
    function<"register_physics_override", "(path, caps)", &register_override>();
constinit MethodEntry clear_physics_overrides_definition = function<"clear_physics_overrides", "()", &clear_overrides>();

}  // namespace zelvo::py
