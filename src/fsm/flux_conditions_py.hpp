// Flux conditions: Python expressions over a workflow's context, checked, compiled once, evaluated.
//
// A condition is evaluated in a namespace made afresh for every evaluation: "__builtins__" bound
// to a small whitelist (len, int, float, str, bool, abs, min, max, sum, True, False, None), then
// every item of the caller's context, which may replace any of those. Nothing an evaluation binds
// (a walrus, say) outlives it.
//
// The whitelist alone does not make an expression safe: ().__class__.__base__.__subclasses__()
// reaches every class of the interpreter without naming a single builtin. So before a text is
// compiled its syntax tree is walked, and any name or attribute that begins with "_" is refused,
// as are the attributes through which frames, code objects and str.format's own attribute access
// are reached (format, format_map, mro, gi_frame, ..., tb_next: see the table in the .cpp). The
// tree that was checked is the tree that is compiled.
//
// Checking and compiling cost far more than evaluating, and a loop evaluates its condition on
// every pass, so each workflow keeps the code object of each text it has accepted; a text that
// fails (a syntax error, a refusal, a NUL character) is not kept and fails again when next asked.
#pragma once

#include "base/sync.hpp"
#include "binding/ref.hpp"

#include <string>
#include <unordered_map>

namespace zelvo::py {

class FluxConditions {
public:
    // The truth of `condition` over `ctx` (a dict). Raises ValueError for a NUL character or an
    // unsafe name ("Unsafe condition: ..."); a syntax error, and any exception raised while
    // building the namespace, evaluating or taking the truth, propagate. With `debug`, writes the
    // "[FLUX-DEBUG]" evaluation and result lines.
    bool evaluate(const std::string& condition, PyObject* ctx, bool debug);

private:
    Ref code_for(const std::string& condition);

    Guarded<std::unordered_map<std::string, Ref>> codes_{LockName{"flux condition codes"}};
};

}  // namespace zelvo::py
