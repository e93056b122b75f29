// The members records that the classes' own files define, gathered for the class table.
#pragma once

#include "classes.hpp"

namespace zelvo::py {

extern const ClassMembers meta_log_entry_members;

}  // namespace zelvo::py
