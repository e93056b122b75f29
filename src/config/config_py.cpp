// ConfigLoader: the context-schema validator as a class with one static method.
#include "config/schema.hpp"
#include "module/bind.hpp"
#include "module/members.hpp"

#include <array>
#include <string>
#include <tuple>

namespace zelvo::py {

namespace {

// ConfigLoader has no instances; the record only names the class for its argument errors.
struct ConfigLoaderRecord {
    static constexpr ClassId class_id = ClassId::ConfigLoader;
};

// A static method of class C: called with no `self`, named "C.name()" in its argument errors.
template <class C, FixedString Name, FixedString Sig, auto Body>
PyObject* static_method_entry(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    using Args = BodyArgs<Body>;
    return boundary(
        [&]() -> PyObject* {
            static const Parameters<Args> parameters(full_name<C>(Name.view()), Sig.view());
            std::array<PyObject*, std::tuple_size_v<Args> + 1> slots{};
            parameters.signature().match_vector(args, std::size_t(PyVectorcall_NARGS(nargsf)), kwnames, slots.data());
            auto converted = parameters.convert(slots.data());
            return invoke_to_python<BodyResult<Body>>([&]() -> decltype(auto) {
                return std::apply([](auto&... all) -> decltype(auto) { return Body(std::move(all)...); }, converted);
            });
        },
        static_cast<PyObject*>(nullptr));
}

template <class C, FixedString Name, FixedString Sig, auto Body>
constexpr MethodEntry static_method() {
    check_arity<Sig, BodyArgs<Body>>();
    return {Name.text, &static_method_entry<C, Name, Sig, Body>, METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
            docs::Docstring<Name, Sig, "", false>::text.data()};
}

// A validator: the records read are dropped, and only a problem is reported.
void load_from_string(std::string content) {
    try {
        config::read_config(content);
    } catch (const config::ConfigError& error) {
        raise(exc::SchemaViolationError, std::string("Config Error: ") + error.what());
    }
}

constinit MethodEntry methods[] = {
    static_method<ConfigLoaderRecord, "load_from_string", "(content)", &load_from_string>(),
    {},
};

}  // namespace

const ClassMembers config_loader_members = class_members<ConfigLoaderRecord>({.methods = methods});

}  // namespace zelvo::py
