// Trampolines: how a C++ body becomes a Python method, constructor, getter, setter, slot or function.
//
// A body is a plain function. Its first parameter says how `self` is taken (Shared<T>,
// Exclusive<T> or Object<T>); the remaining parameters are converted from the call's arguments in
// order, matched by the text signature; the result goes through to_python(). Declaring a method:
//
//     static Ref update(const Shared<State>& self, std::optional<Dict> data, ...);
//     constinit MethodEntry methods[] = {method<"update", "(data=None, heavy=None, signal=None)", &update>(), ..., {}};
//
// Docstrings are assembled at compile time and the text signature's parameter count is checked
// against the body's there too, so the tables hold nothing built at start-up. Every trampoline
// runs its body inside boundary(), which is noexcept: no C++ exception ever crosses into the
// interpreter.
#pragma once

#include "call.hpp"
#include "convert.hpp"
#include "docs.hpp"
#include "text.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace zelvo::py {

template <class F>
struct FunctionTraits;
template <class R, class... A>
struct FunctionTraits<R (*)(A...)> {
    using Result = R;
    using Args = std::tuple<std::remove_cvref_t<A>...>;
};
template <class R, class... A>
struct FunctionTraits<R (*)(A...) noexcept> : FunctionTraits<R (*)(A...)> {};

template <class Tuple>
struct SplitFirst;
template <class H, class... R>
struct SplitFirst<std::tuple<H, R...>> {
    using First = H;
    using Rest = std::tuple<R...>;
};

// How `self` is taken, by the declared type of the body's first parameter.
template <class S>
struct SelfKind;
template <Bound T>
struct SelfKind<Shared<T>> {
    using Class = T;
    static Shared<T> take(PyObject* self) { return Shared<T>::of(self); }
};
template <Bound T>
struct SelfKind<Exclusive<T>> {
    using Class = T;
    static Exclusive<T> take(PyObject* self) { return Exclusive<T>::of(self); }
};
template <Bound T>
struct SelfKind<Object<T>> {
    using Class = T;
    static Object<T> take(PyObject* self) { return Object<T>::of(self); }
};

template <auto Body>
using BodyArgs = typename FunctionTraits<decltype(Body)>::Args;
template <auto Body>
using BodyResult = typename FunctionTraits<decltype(Body)>::Result;
template <auto Body>
using SelfOf = typename SplitFirst<BodyArgs<Body>>::First;
template <auto Body>
using ArgsAfterSelf = typename SplitFirst<BodyArgs<Body>>::Rest;

// ---- the boundary -------------------------------------------------------------------------------

// Runs `work`; any exception becomes the interpreter's error indicator and `failed` is returned.
template <class R, class F>
R boundary(F&& work, R failed) noexcept {
    try {
        return std::forward<F>(work)();
    } catch (...) {
        set_error_from_current_exception();
        return failed;
    }
}

// Calls `call` and hands its result to the interpreter (None for a body returning nothing).
template <class R, class Call>
PyObject* invoke_to_python(Call&& call) {
    if constexpr (std::is_void_v<R>) {
        call();
        return Py_NewRef(Py_None);
    } else {
        return to_python(call());
    }
}

// Calls a body that takes `self` as it declares, then the extra arguments as given.
template <auto Body, class... Extra>
PyObject* call_with_self(PyObject* self, Extra... extra) {
    auto taken = SelfKind<SelfOf<Body>>::take(self);
    return invoke_to_python<BodyResult<Body>>([&]() -> decltype(auto) { return Body(taken, extra...); });
}

// ---- argument lists -----------------------------------------------------------------------------

// The parsed signature of one callable and the values of its defaults, made once (on the first
// call) and kept: a default is converted from its text there, not at every call.
template <class Params>
class Parameters;
template <class... P>
class Parameters<std::tuple<P...>> {
public:
    static constexpr std::size_t count = sizeof...(P);

    Parameters(std::string full_name, std::string_view text_signature)
        : signature_(std::move(full_name), text_signature), defaults_(make_defaults(std::make_index_sequence<count>())) {}

    const Signature& signature() const noexcept { return signature_; }

    // Converts the matched slots (null: left out) to the body's parameter types, left to right.
    std::tuple<P...> convert(PyObject* const* slots) const { return convert(slots, std::make_index_sequence<count>()); }

private:
    template <class T>
    using Default = std::conditional_t<has_default<T>, std::optional<T>, std::monostate>;

    template <std::size_t... I>
    std::tuple<Default<P>...> make_defaults(std::index_sequence<I...>) const {
        return {default_for<P>(signature_.params()[I])...};
    }
    template <class T>
    static Default<T> default_for(const Param& param) {
        if constexpr (has_default<T>) {
            if (param.default_text) return Converter<T>::missing(param);
            return std::nullopt;
        } else {
            return {};
        }
    }

    template <std::size_t... I>
    std::tuple<P...> convert(PyObject* const* slots, std::index_sequence<I...>) const {
        return std::tuple<P...>{convert_one<P>(slots[I], std::get<I>(defaults_), signature_.params()[I])...};
    }
    template <class T>
    static T convert_one(PyObject* object, const Default<T>& fallback, const Param& param) {
        if (!object) {
            if constexpr (has_default<T>) {
                if (fallback) return *fallback;
            }
            return missing_argument<T>(param);
        }
        return convert_argument<T>(object, param);
    }

    Signature signature_;
    std::tuple<Default<P>...> defaults_;
};

template <class Class>
std::string full_name(std::string_view method) {
    return std::string(class_info(ClassOf<Class>::id).name) + "." + std::string(method) + "()";
}

template <FixedString Sig, class Params>
constexpr void check_arity() {
    static_assert(docs::parameter_count(Sig.view()) == std::tuple_size_v<Params>,
                  "the text signature and the body disagree on the number of parameters");
}

// ---- methods -------------------------------------------------------------------------------

template <FixedString Name, FixedString Sig, auto Body>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    using Class = typename SelfKind<SelfOf<Body>>::Class;
    using Rest = ArgsAfterSelf<Body>;
    return boundary(
        [&]() -> PyObject* {
            static const Parameters<Rest> parameters(full_name<Class>(Name.view()), Sig.view());
            std::array<PyObject*, std::tuple_size_v<Rest> + 1> slots{};
            parameters.signature().match_vector(args, std::size_t(PyVectorcall_NARGS(nargsf)), kwnames, slots.data());
            auto taken = SelfKind<SelfOf<Body>>::take(self);
            auto converted = parameters.convert(slots.data());
            return invoke_to_python<BodyResult<Body>>([&]() -> decltype(auto) {
                return std::apply([&](auto&... rest) -> decltype(auto) { return Body(taken, std::move(rest)...); }, converted);
            });
        },
        static_cast<PyObject*>(nullptr));
}

// A method table entry; `Doc` follows the "name($self, ...)\n--\n\n" block of the docstring.
template <FixedString Name, FixedString Sig, auto Body, FixedString Doc = "">
constexpr MethodEntry method() {
    check_arity<Sig, ArgsAfterSelf<Body>>();
    return {Name.text, &method_entry<Name, Sig, Body>, METH_FASTCALL | METH_KEYWORDS,
            docs::Docstring<Name, Sig, Doc, true>::text.data()};
}

// ---- constructors ---------------------------------------------------------------------------

// `__new__` of class T: its parameters come from the class's text signature in the class table,
// and the body receives the type being constructed (the class or a Python subclass).
template <Bound T, auto Body>
PyObject* constructor_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    using Rest = ArgsAfterSelf<Body>;
    return boundary(
        [&]() -> PyObject* {
            static const Parameters<Rest> parameters(full_name<T>("__new__"), class_info(ClassOf<T>::id).text_signature);
            if (parameters.signature().params().size() != std::tuple_size_v<Rest>)
                throw Fault(parameters.signature().full_name() + ": signature and body disagree on the number of parameters");
            std::array<PyObject*, std::tuple_size_v<Rest> + 1> slots{};
            parameters.signature().match_tuple(args, kwargs, slots.data());
            auto converted = parameters.convert(slots.data());
            return to_python(std::apply([&](auto&... rest) -> Ref { return Body(type, std::move(rest)...); }, converted));
        },
        static_cast<PyObject*>(nullptr));
}

template <Bound T, auto Body>
constexpr newfunc constructor() {
    return &constructor_entry<T, Body>;
}

// ---- module functions and static methods ---------------------------------------------------

// Matches, converts and calls a body that takes no `self`.
template <auto Body, class Params>
PyObject* call_unbound(const Params& parameters, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    std::array<PyObject*, Params::count + 1> slots{};
    parameters.signature().match_vector(args, std::size_t(PyVectorcall_NARGS(nargsf)), kwnames, slots.data());
    auto converted = parameters.convert(slots.data());
    return invoke_to_python<BodyResult<Body>>([&]() -> decltype(auto) {
        return std::apply([](auto&... all) -> decltype(auto) { return Body(std::move(all)...); }, converted);
    });
}

template <FixedString Name, FixedString Sig, auto Body>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return boundary(
        [&]() -> PyObject* {
            static const Parameters<BodyArgs<Body>> parameters(std::string(Name.view()) + "()", Sig.view());
            return call_unbound<Body>(parameters, args, nargsf, kwnames);
        },
        static_cast<PyObject*>(nullptr));
}

// A static method of class C: a function whose errors name it "C.name()".
template <class C, FixedString Name, FixedString Sig, auto Body>
PyObject* static_method_entry(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return boundary(
        [&]() -> PyObject* {
            static const Parameters<BodyArgs<Body>> parameters(full_name<C>(Name.view()), Sig.view());
            return call_unbound<Body>(parameters, args, nargsf, kwnames);
        },
        static_cast<PyObject*>(nullptr));
}

template <class C, FixedString Name, FixedString Sig, auto Body>
constexpr MethodEntry static_method() {
    check_arity<Sig, BodyArgs<Body>>();
    return {Name.text, &static_method_entry<C, Name, Sig, Body>, METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
            docs::Docstring<Name, Sig, "", false>::text.data()};
}

template <auto Body>
PyObject* noargs_function_entry(PyObject*, PyObject*) noexcept {
    return boundary([] { return invoke_to_python<BodyResult<Body>>(Body); }, static_cast<PyObject*>(nullptr));
}

template <FixedString Name, FixedString Sig, auto Body>
constexpr MethodEntry function() {
    check_arity<Sig, BodyArgs<Body>>();
    const char* doc = docs::Docstring<Name, Sig, "", false>::text.data();
    if constexpr (std::tuple_size_v<BodyArgs<Body>> == 0)
        return {Name.text, &noargs_function_entry<Body>, METH_NOARGS, doc};
    else
        return {Name.text, &function_entry<Name, Sig, Body>, METH_FASTCALL | METH_KEYWORDS, doc};
}

// ---- slots, getters and setters -----------------------------------------------------------------
// Each maps one interpreter signature to a body taking `self` as declared.

template <auto Body>
PyObject* unary_slot(PyObject* self) noexcept {
    return boundary([&] { return call_with_self<Body>(self); }, static_cast<PyObject*>(nullptr));
}

// tp_iternext: the body returns the next value, or Returned with the iterator's return value,
// which goes out as StopIteration(value) without a C++ exception: an await ends that way once
// for every value it produces.
struct Returned {
    Ref value;
};

template <auto Body>
PyObject* iternext_slot(PyObject* self) noexcept {
    return boundary(
        [&]() -> PyObject* {
            std::variant<Ref, Returned> step = Body(SelfKind<SelfOf<Body>>::take(self));
            if (Returned* returned = std::get_if<Returned>(&step)) {
                PyErr_SetRaisedException(call(PyExc_StopIteration, returned->value).release());
                return nullptr;
            }
            return to_python(std::get<Ref>(std::move(step)));
        },
        static_cast<PyObject*>(nullptr));
}

template <auto Body>
PyObject* getter_entry(PyObject* self, void*) noexcept {
    return unary_slot<Body>(self);
}

template <auto Body>
PyObject* binary_slot(PyObject* self, PyObject* other) noexcept {
    return boundary([&] { return call_with_self<Body>(self, other); }, static_cast<PyObject*>(nullptr));
}

template <auto Body>
PyObject* richcompare_slot(PyObject* self, PyObject* other, int op) noexcept {
    return boundary([&] { return call_with_self<Body>(self, other, op); }, static_cast<PyObject*>(nullptr));
}

// Slots returning a status, a size or a truth value: the body's result converted, -1 on error.
template <auto Body, class... Extra>
int status_slot_of(PyObject* self, Extra... extra) noexcept {
    return boundary(
        [&] {
            auto taken = SelfKind<SelfOf<Body>>::take(self);
            if constexpr (std::is_void_v<BodyResult<Body>>) {
                Body(taken, extra...);
                return 0;
            } else {
                return Body(taken, extra...) ? 1 : 0;
            }
        },
        -1);
}

// mp_ass_subscript and tp_setattro: `value` is null for deletion.
template <auto Body>
int assign_slot(PyObject* self, PyObject* key, PyObject* value) noexcept {
    return status_slot_of<Body>(self, key, value);
}

// The setter body gets the new value, or null for `del obj.attr`.
template <auto Body>
int setter_entry(PyObject* self, PyObject* value, void*) noexcept {
    return status_slot_of<Body>(self, value);
}

template <auto Body>
int predicate_slot(PyObject* self, PyObject* other) noexcept {
    return status_slot_of<Body>(self, other);
}

template <auto Body>
Py_ssize_t length_slot(PyObject* self) noexcept {
    return boundary([&] { return Py_ssize_t(Body(SelfKind<SelfOf<Body>>::take(self))); }, Py_ssize_t(-1));
}

template <class Entry>
constexpr SlotEntry slot(int id, Entry entry) {
    return {id, entry};
}

template <FixedString Name, auto Body, FixedString Doc = "">
constexpr PyGetSetDef getter() {
    return {Name.text, &getter_entry<Body>, nullptr, docs::stored_doc<Doc>(), nullptr};
}

template <FixedString Name, auto Get, auto Set, FixedString Doc = "">
constexpr PyGetSetDef property() {
    return {Name.text, &getter_entry<Get>, &setter_entry<Set>, docs::stored_doc<Doc>(), nullptr};
}

// The shared field getters: a read-only property that reads one member under a shared borrow.
template <class C, class M>
C class_of_member(M C::*);

template <auto Member>
const auto& read_field(const Shared<decltype(class_of_member(Member))>& self) {
    return (*self).*Member;
}

template <FixedString Name, auto Member, FixedString Doc = "">
constexpr PyGetSetDef field() {
    return getter<Name, &read_field<Member>, Doc>();
}

}  // namespace zelvo::py
