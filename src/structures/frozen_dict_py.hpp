// FrozenDict: a read-only mapping over one dict, which it shares rather than copies.
#pragma once

#include "binding/instance.hpp"

namespace zelvo::py {

struct FrozenDict {
    static constexpr ClassId class_id = ClassId::FrozenDict;
    Ref data;  // a dict (or dict subclass)
};

}  // namespace zelvo::py
