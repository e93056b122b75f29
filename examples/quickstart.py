"""A short host script: import the native core and show what it offers."""

import zelvo_core
from zelvo_core import shm

print(f"zelvo_core exports {len(zelvo_core.__all__)} names:")
for name in zelvo_core.__all__:
    kind = "class" if isinstance(getattr(zelvo_core, name), type) else type(getattr(zelvo_core, name)).__name__
    print(f"  {name:<28} {kind}")
print("shm submodule:", shm.__all__)

# Physics overrides narrow or widen what proxies may do along a path.
zelvo_core.register_physics_override("domain.counters", 0x3)
print("override registered for domain.counters; clearing:", zelvo_core.clear_physics_overrides())

try:
    zelvo_core.register_physics_override("domain.counters", 300)
except OverflowError as error:
    print("caps out of range ->", error)
