// Argument matching with the interpreter's wording of argument errors.
#include "args.hpp"

#include "call.hpp"
#include "error.hpp"

namespace zelvo::py {

namespace {

// Strips only space characters from both ends; tabs and newlines stay.
std::string_view trim(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// Joins quoted names: two become "'a' and 'b'"; three or more use commas with ", and " before the
// last, so {a, b, c} gives "'a', 'b', and 'c'".
std::string quoted_list(const std::vector<std::string_view>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

[[noreturn]] void throw_too_many_positional(const std::string& full_name, std::size_t required, std::size_t total,
                                            std::size_t given) {
    std::string text = full_name + " takes ";
    // With all parameters required this prints one count; with "(a, b=1, c=2)" it prints "from 1
    // to 3".
    text += required == total ? std::to_string(total) : "from " + std::to_string(required) + " to " + std::to_string(total);
    text += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
    raise(exc::TypeError, std::move(text));
}

}  // namespace

Signature::Signature(std::string full_name, std::string_view text) : full_name_(std::move(full_name)) {
    text = trim(text);
    // Outer parentheses are removed only when both are present, so a bare "a, b=1" parses the same
    // way.
    if (text.size() >= 2 && text.front() == '(' && text.back() == ')') text = text.substr(1, text.size() - 2);
    while (!trim(text).empty()) {
        std::size_t comma = text.find(',');
        std::string_view item = trim(text.substr(0, comma));
        // After the last item there is no comma, so the remaining text becomes empty and the loop
        // ends.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        Param param;
        std::size_t equals = item.find('=');
        param.name = std::string(trim(item.substr(0, equals)));
        if (equals != std::string_view::npos) param.default_text = std::string(trim(item.substr(equals + 1)));
        // "$self" is dropped, so params_ and the output slots hold only the arguments after self.
        if (param.name == "$self") continue;
        param.interned_name = check(PyUnicode_InternFromString(param.name.c_str())).release();
        // required_ ends as one past the last parameter without a default: "(a, b=1, c)" gives 3,
        // and "(engine=None, write_timeout_ms=5000)" leaves 0.
        if (!param.default_text) required_ = params_.size() + 1;
        params_.push_back(std::move(param));
    }
}

void Signature::match_positional(PyObject* const* args, std::size_t count, PyObject** out) const {
    // Only an excess is reported here; missing arguments are left to check_required once keywords
    // have filled their slots.
    if (count > params_.size()) throw_too_many_positional(full_name_, required_, params_.size(), count);
    for (std::size_t i = 0; i < count; ++i) out[i] = args[i];
}

void Signature::match_keyword(PyObject* name, PyObject* value, PyObject** out) const {
    const auto take = [&](std::size_t i) {
        if (out[i]) raise(exc::TypeError, full_name_ + " got multiple values for argument '" + params_[i].name + "'");
        out[i] = value;
    };
    // The first pass compares pointers, so interned keywords match cheaply; the second pass
    // compares text, for keyword names that are not interned.
    for (std::size_t i = 0; i < params_.size(); ++i)
        if (name == params_[i].interned_name) return take(i);
    for (std::size_t i = 0; i < params_.size(); ++i)
        if (PyUnicode_EqualToUTF8(name, params_[i].name.c_str())) return take(i);
    // No parameter matched, so the name is either not a str or an unknown keyword.
    Py_ssize_t size = 0;
    if (!PyUnicode_Check(name)) raise(exc::TypeError, full_name_ + " keywords must be strings");
    const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
    if (!utf8) {
        discard_ordinary_error();  // a name that cannot be encoded: UnicodeEncodeError
        raise(exc::TypeError, full_name_ + " keywords must be strings");
    }
    raise(exc::TypeError, full_name_ + " got an unexpected keyword argument '" + std::string(utf8, std::size_t(size)) + "'");
}

void Signature::check_required(PyObject* const* out) const {
    std::vector<std::string_view> missing;
    // Slots at or past required_ all have defaults, so only the first required_ slots need
    // scanning.
    for (std::size_t i = 0; i < required_; ++i)
        if (!out[i] && !params_[i].default_text) missing.push_back(params_[i].name);
    if (missing.empty()) return;
    raise(exc::TypeError, full_name_ + " missing " + std::to_string(missing.size()) + " required positional " +
                              (missing.size() == 1 ? "argument: " : "arguments: ") + quoted_list(missing));
}

void Signature::match_vector(PyObject* const* args, std::size_t positional, PyObject* kwnames, PyObject** out) const {
    match_positional(args, positional, out);
    if (kwnames) {
        Py_ssize_t count = PyTuple_Size(kwnames);
        // Keyword values sit in args right after the positional ones, in the order of kwnames.
        for (Py_ssize_t i = 0; i < count; ++i) match_keyword(PyTuple_GetItem(kwnames, i), args[positional + std::size_t(i)], out);
    }
    check_required(out);
}

void Signature::match_tuple(PyObject* args, PyObject* kwargs, PyObject** out) const {
    Py_ssize_t count = args ? PyTuple_Size(args) : 0;
    // Counted the same way as match_positional; a null args tuple counts as no positional
    // arguments.
    if (std::size_t(count) > params_.size()) throw_too_many_positional(full_name_, required_, params_.size(), std::size_t(count));
    for (Py_ssize_t i = 0; i < count; ++i) out[i] = PyTuple_GetItem(args, i);
    if (kwargs) {
        Py_ssize_t position = 0;
        PyObject* name = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &name, &value)) match_keyword(name, value, out);
    }
    // Runs after keywords, so a required parameter given by keyword is not reported missing.
    check_required(out);
}

std::string method_docstring(std::string_view name, std::string_view text_signature, std::string_view doc, bool is_method) {
    std::string out(name);
    std::string_view inner = trim(text_signature);
    // Enclosing parentheses are removed, so "(data=None)" becomes "data=None".
    if (inner.size() >= 2 && inner.front() == '(') inner = trim(inner.substr(1, inner.size() - 2));
    out += is_method ? "($self" : "(";
    // The separator is added only when there are further parameters: "update" with "(data=None)"
    // yields "update($self, data=None)", and with "()" yields "update($self)".
    if (is_method && !inner.empty()) out += ", ";
    out += inner;
    // The "\n--\n\n" line ends the signature block, and the plain documentation text follows it.
    out += ")\n--\n\n";
    out += doc;
    return out;
}

}  // namespace zelvo::py
