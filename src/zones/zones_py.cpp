// The Python functions over the process-wide physics-override table.
#include "module/bind.hpp"
#include "module/functions.hpp"
#include "zones/zones.hpp"

namespace zelvo::py {

namespace {

void register_override(std::string path, std::uint8_t caps) { register_physics_override(std::move(path), caps); }
void clear_overrides() { clear_physics_overrides(); }

}  // namespace

PyMethodDef& register_physics_override_definition() {
    static PyMethodDef definition = function<"register_physics_override", "(path, caps)", &register_override>();
    return definition;
}

PyMethodDef& clear_physics_overrides_definition() {
    static PyMethodDef definition = function<"clear_physics_overrides", "()", &clear_overrides>();
    return definition;
}

}  // namespace zelvo::py
