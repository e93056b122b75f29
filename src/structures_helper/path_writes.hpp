// Writers along paths in trees of Python dicts, lists and objects.
#pragma once

#include "module/ref.hpp"

#include <string_view>

namespace zelvo::py {

// Writes `value` at `path` below `root`, creating missing dict levels (never lists).
void set_value_at_path(PyObject* root, std::string_view path, PyObject* value);
// Like set_value_at_path, but a dict value at the last step merges into a dict already there.
void merge_value_at_path(PyObject* root, std::string_view path, PyObject* value);
// Merges `source` into `target` in place, recursively; dotted text keys are paths.
void deep_merge_dict(PyObject* target, PyObject* source);

}  // namespace zelvo::py
