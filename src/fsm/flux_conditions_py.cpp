// Flux conditions: the namespace, the safety check of the syntax tree, the code cache.
#include "fsm/flux_conditions_py.hpp"

#include "base/diagnostics.hpp"
#include "binding/call.hpp"
#include "binding/convert.hpp"
#include "binding/objects.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace zelvo::py {

namespace {

PyObject* value_error() { return PyExc_ValueError; }

// Attributes that reach frames, code objects, the class graph (mro) or attribute access hidden
// inside a format string ("{0.__class__}".format(x)), none of which begins with "_".
constexpr std::array<std::string_view, 15> kRefusedAttributes = {
    "format",  "format_map", "mro",      "gi_frame",   "gi_code", "cr_frame", "cr_code", "ag_frame",
    "ag_code", "f_globals",  "f_locals", "f_builtins", "f_back",  "tb_frame", "tb_next",
};

// ---- the namespace ------------------------------------------------------------------------------

Ref whitelisted_builtins() {
    Ref builtins = check(into_python<PyImport_ImportModule>("builtins"));
    PyObject* const names[] = {interned<"len">(), interned<"int">(), interned<"float">(), interned<"str">(), interned<"bool">(),
                               interned<"abs">(), interned<"min">(), interned<"max">(),   interned<"sum">()};
    Ref whitelist = check(PyDict_New());
    for (PyObject* name : names) {
        Ref value = check(into_python<PyObject_GetAttr>(builtins.get(), name));
        dict_store(whitelist.get(), name, value.get());
    }
    dict_store(whitelist.get(), interned<"True">(), Py_True);
    dict_store(whitelist.get(), interned<"False">(), Py_False);
    dict_store(whitelist.get(), interned<"None">(), Py_None);
    return whitelist;
}

Ref condition_namespace(PyObject* ctx) {
    Ref whitelist = whitelisted_builtins();
    Ref space = check(PyDict_New());
    dict_store(space.get(), interned<"__builtins__">(), whitelist.get());
    // The caller's keys may be of a str subclass that hashes and compares in Python.
    for_each_item(ctx, [&](PyObject* key, PyObject* value) { dict_store(space.get(), key, value); });
    return space;
}

// ---- the safety check ---------------------------------------------------------------------------

[[noreturn]] void refuse(const char* kind, std::string_view identifier) {
    raise(value_error, "Unsafe condition: " + std::string(kind) + " '" + std::string(identifier) + "'");
}

std::string identifier_of(PyObject* node, PyObject* field) {
    Ref text = check(into_python<PyObject_GetAttr>(node, field));
    if (!PyUnicode_Check(text.get())) return {};
    return std::string(utf8_view(text.get()));
}

bool is_refused_attribute(std::string_view name) {
    return name.starts_with('_') ||
           std::find(kRefusedAttributes.begin(), kRefusedAttributes.end(), name) != kRefusedAttributes.end();
}

// The AST node types whose identifiers are checked, looked up once per check.
struct NodeTypes {
    Ref name = import_attribute("ast", "Name");
    Ref attribute = import_attribute("ast", "Attribute");
    Ref argument = import_attribute("ast", "arg");  // a lambda's parameter, a name inside its body
};

bool is_a(PyObject* node, const Ref& type) { return check_status(into_python<PyObject_IsInstance>(node, type.get())) == 1; }

void check_node(PyObject* node, const NodeTypes& types) {
    if (is_a(node, types.name)) {
        const std::string name = identifier_of(node, interned<"id">());
        if (name.starts_with('_')) refuse("name", name);
    } else if (is_a(node, types.attribute)) {
        const std::string name = identifier_of(node, interned<"attr">());
        if (is_refused_attribute(name)) refuse("attribute", name);
    } else if (is_a(node, types.argument)) {
        const std::string name = identifier_of(node, interned<"arg">());
        if (name.starts_with('_')) refuse("name", name);
    }
}

// ast.walk goes breadth first with a queue of its own, so a deeply nested expression costs no
// C stack here; the parser has already refused what it cannot nest.
void check_tree(PyObject* tree) {
    const NodeTypes types;
    Ref walk = import_attribute("ast", "walk");
    Ref nodes = check(into_python<PyObject_GetIter>(call(walk.get(), tree).get()));
    while (Ref node = Ref::steal(into_python<PyIter_Next>(nodes.get()))) check_node(node.get(), types);
    if (PyErr_Occurred()) throw_fetched();
}

// compile(text) to a syntax tree, checked, then compiled to code. dont_inherit: the calling
// frame's future flags (which thread calls is chance, with execute_async) must not change what a
// condition means.
Ref checked_code(const std::string& condition) {
    Ref compile = import_attribute("builtins", "compile");
    Ref only_ast = import_attribute("ast", "PyCF_ONLY_AST");
    Ref source = to_ref(condition);
    PyObject* file_name = interned<"<string>">();
    PyObject* mode = interned<"eval">();
    Ref tree = call(compile.get(), source, file_name, mode, only_ast, Py_True);
    check_tree(tree.get());
    Ref no_flags = check(PyLong_FromLong(0));
    return call(compile.get(), tree, file_name, mode, no_flags, Py_True);
}

void write_debug_line(std::string_view text) {
    std::string line = "[FLUX-DEBUG] ";
    line.append(text).push_back('\n');
    write_to_stderr(line);
}

}  // namespace

Ref FluxConditions::code_for(const std::string& condition) {
    {
        auto codes = codes_.lock();
        auto found = codes->find(condition);
        if (found != codes->end()) return found->second;
    }
    Ref code = checked_code(condition);
    // Another thread may have compiled the same text meanwhile; the first one kept wins, and
    // the loser's code is released here, after the lock.
    codes_.lock()->try_emplace(condition, code);
    return code;
}

bool FluxConditions::evaluate(const std::string& condition, PyObject* ctx, bool debug) {
    Ref space = condition_namespace(ctx);
    if (debug) write_debug_line("Evaluating condition: '" + condition + "'");
    if (condition.find('\0') != std::string::npos) raise(value_error, "source code string cannot contain null bytes");
    Ref code = code_for(condition);
    Ref result = check(into_python<PyEval_EvalCode>(code.get(), space.get(), space.get()));
    const bool truth = is_true(result.get());
    if (debug) write_debug_line(truth ? "Condition result: true" : "Condition result: false");
    return truth;
}

}  // namespace zelvo::py
