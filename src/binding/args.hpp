// Signature: the parameter list of a Python-visible callable and the matching of call arguments.
#pragma once

#include "python.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::py {

struct Param {
    std::string name;
    // The name as an interned str, kept for the process's life: keyword names a caller's code
    // passes are interned too, so most keywords are matched by identity.
    PyObject* interned_name = nullptr;
    std::optional<std::string> default_text;  // the default as written in the text signature
    bool default_is_none() const { return default_text && *default_text == "None"; }
};

// Parsed once per callable from its text signature, e.g. "(engine=None, write_timeout_ms=5000)".
// Every parameter is positional-or-keyword. Matching fills one borrowed slot per parameter
// (null when the caller left it out) and raises the interpreter-like argument errors, which name
// the callable by its full name such as "Transaction.__new__()".
class Signature {
public:
    Signature(std::string full_name, std::string_view text_signature);

    const std::string& full_name() const noexcept { return full_name_; }
    std::span<const Param> params() const noexcept { return params_; }

    // Vectorcall form: `args` holds the positional arguments followed by the keyword values
    // named by `kwnames`.
    void match_vector(PyObject* const* args, std::size_t positional, PyObject* kwnames, PyObject** out) const;
    // Tuple-and-dict form, as `__new__` receives its arguments.
    void match_tuple(PyObject* args, PyObject* kwargs, PyObject** out) const;

private:
    void match_positional(PyObject* const* args, std::size_t count, PyObject** out) const;
    void match_keyword(PyObject* name, PyObject* value, PyObject** out) const;
    void check_required(PyObject* const* out) const;

    std::string full_name_;
    std::vector<Param> params_;
    std::size_t required_ = 0;
};

// "name($self, a, b=1)\n--\n\n" followed by `doc`, for the docstring of a method.
std::string method_docstring(std::string_view name, std::string_view text_signature, std::string_view doc, bool is_method);

}  // namespace zelvo::py
