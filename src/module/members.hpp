// The members records that the classes' own files define, gathered for the class table.
#pragma once

#include "classes.hpp"

namespace zelvo::py {

extern const ClassMembers frozen_dict_members;
extern const ClassMembers meta_log_entry_members;
extern const ClassMembers state_members;

}  // namespace zelvo::py
