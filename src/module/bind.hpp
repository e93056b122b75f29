// Trampolines: how a C++ body becomes a Python method, constructor, getter, setter, slot or function.
//
// A body is a plain function. Its first parameter says how `self` is taken (Shared<T>,
// Exclusive<T> or Object<T>); the remaining parameters are converted from the call's arguments in
// order, matched by the text signature; the result goes through to_python(). Declaring a method:
//
//     static Ref update(const Shared<State>& self, std::optional<Dict> data, ...);
//     PyMethodDef methods[] = {method<"update", "(data=None, heavy=None, signal=None)", &update>(), ...};
//
// Every trampoline is noexcept and ends in set_error_from_current_exception() on failure, so
// no C++ exception ever crosses into the interpreter.
#pragma once

#include "convert.hpp"
#include "text.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <deque>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace zelvo::py {

// Stable storage for docstrings built at start-up; they must outlive every type and function.
const char* keep_text(std::string text);

template <class F>
struct FunctionTraits;
template <class R, class... A>
struct FunctionTraits<R (*)(A...)> {
    using Result = R;
    using Args = std::tuple<std::remove_cvref_t<A>...>;
};
template <class R, class... A>
struct FunctionTraits<R (*)(A...) noexcept> : FunctionTraits<R (*)(A...)> {};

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

template <class Tuple>
using Head = std::tuple_element_t<0, Tuple>;

template <class Tuple>
struct TailOf;
template <class H, class... R>
struct TailOf<std::tuple<H, R...>> {
    using type = std::tuple<R...>;
};
template <class Tuple>
using Tail = typename TailOf<Tuple>::type;

template <class R, class Call>
PyObject* invoke_to_python(Call&& call) {
    if constexpr (std::is_void_v<R>) {
        call();
        return Py_NewRef(Py_None);
    } else {
        return to_python(call());
    }
}

// Converts the matched arguments to the body's parameter types, left to right.
template <class Args, std::size_t... I>
auto convert_arguments(const Signature& signature, PyObject* const* slots, std::index_sequence<I...>) {
    return std::tuple<std::tuple_element_t<I, Args>...>{
        convert_argument<std::tuple_element_t<I, Args>>(slots[I], signature.params()[I])...};
}

template <class Args>
void check_arity(const Signature& signature) {
    if (signature.params().size() != std::tuple_size_v<Args>)
        throw Fault(signature.full_name() + ": signature and body disagree on the number of parameters");
}

template <class Class>
std::string full_name(std::string_view method) {
    return std::string(class_info(ClassOf<Class>::id).name) + "." + std::string(method) + "()";
}

// ---- methods -------------------------------------------------------------------------------

template <FixedString Name, FixedString Sig, auto Body>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    using Traits = FunctionTraits<decltype(Body)>;
    using SelfType = Head<typename Traits::Args>;
    using Class = typename SelfKind<SelfType>::Class;
    using Rest = Tail<typename Traits::Args>;
    try {
        static const Signature signature(full_name<Class>(Name.view()), Sig.view());
        check_arity<Rest>(signature);
        std::array<PyObject*, std::tuple_size_v<Rest> + 1> slots{};
        signature.match_vector(args, std::size_t(PyVectorcall_NARGS(nargsf)), kwnames, slots.data());
        SelfType taken = SelfKind<SelfType>::take(self);
        auto converted = convert_arguments<Rest>(signature, slots.data(), std::make_index_sequence<std::tuple_size_v<Rest>>());
        return invoke_to_python<typename Traits::Result>([&]() -> decltype(auto) {
            return std::apply([&](auto&... rest) -> decltype(auto) { return Body(taken, std::move(rest)...); }, converted);
        });
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// A method table entry. `doc` follows the "name($self, ...)\n--\n\n" block of the docstring.
template <FixedString Name, FixedString Sig, auto Body>
PyMethodDef method(std::string_view doc = {}) {
    return {Name.text, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_entry<Name, Sig, Body>)),
            METH_FASTCALL | METH_KEYWORDS, keep_text(method_docstring(Name.view(), Sig.view(), doc, true))};
}

// ---- constructors ---------------------------------------------------------------------------

// `__new__` of class T: its parameters come from the class's text signature in the class table,
// and the body receives the type being constructed (the class or a Python subclass).
template <Bound T, auto Body>
PyObject* constructor_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    using Traits = FunctionTraits<decltype(Body)>;
    using Rest = Tail<typename Traits::Args>;
    try {
        static const Signature signature(full_name<T>("__new__"), class_info(ClassOf<T>::id).text_signature);
        check_arity<Rest>(signature);
        std::array<PyObject*, std::tuple_size_v<Rest> + 1> slots{};
        signature.match_tuple(args, kwargs, slots.data());
        auto converted = convert_arguments<Rest>(signature, slots.data(), std::make_index_sequence<std::tuple_size_v<Rest>>());
        return to_python(std::apply([&](auto&... rest) -> Ref { return Body(type, std::move(rest)...); }, converted));
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

template <Bound T, auto Body>
constexpr newfunc constructor() {
    return &constructor_entry<T, Body>;
}

// ---- module functions -----------------------------------------------------------------------

template <FixedString Name, FixedString Sig, auto Body>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    using Traits = FunctionTraits<decltype(Body)>;
    using Args = typename Traits::Args;
    try {
        static const Signature signature(std::string(Name.view()) + "()", Sig.view());
        check_arity<Args>(signature);
        std::array<PyObject*, std::tuple_size_v<Args> + 1> slots{};
        signature.match_vector(args, std::size_t(PyVectorcall_NARGS(nargsf)), kwnames, slots.data());
        auto converted = convert_arguments<Args>(signature, slots.data(), std::make_index_sequence<std::tuple_size_v<Args>>());
        return invoke_to_python<typename Traits::Result>([&]() -> decltype(auto) { return std::apply([](auto&... all) -> decltype(auto) { return Body(std::move(all)...); }, converted); });
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

template <FixedString Name, auto Body>
PyObject* noargs_function_entry(PyObject*, PyObject*) noexcept {
    try {
        return invoke_to_python<typename FunctionTraits<decltype(Body)>::Result>(Body);
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

template <FixedString Name, FixedString Sig, auto Body>
PyMethodDef function() {
    const char* doc = keep_text(method_docstring(Name.view(), Sig.view(), {}, false));
    if constexpr (std::tuple_size_v<typename FunctionTraits<decltype(Body)>::Args> == 0)
        return {Name.text, &noargs_function_entry<Name, Body>, METH_NOARGS, doc};
    else
        return {Name.text, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&function_entry<Name, Sig, Body>)),
                METH_FASTCALL | METH_KEYWORDS, doc};
}

// ---- getters and setters --------------------------------------------------------------------

template <auto Body>
PyObject* getter_entry(PyObject* self, void*) noexcept {
    using Traits = FunctionTraits<decltype(Body)>;
    using SelfType = Head<typename Traits::Args>;
    try {
        SelfType taken = SelfKind<SelfType>::take(self);
        return invoke_to_python<typename Traits::Result>([&]() -> decltype(auto) { return Body(taken); });
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// The body gets the new value, or null for `del obj.attr`.
template <auto Body>
int setter_entry(PyObject* self, PyObject* value, void*) noexcept {
    using SelfType = Head<typename FunctionTraits<decltype(Body)>::Args>;
    try {
        SelfType taken = SelfKind<SelfType>::take(self);
        Body(taken, value);
        return 0;
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

template <auto Body>
PyGetSetDef getter(const char* name, std::string_view doc = {}) {
    return {name, &getter_entry<Body>, nullptr, doc.empty() ? nullptr : keep_text(std::string(doc)), nullptr};
}

template <auto Get, auto Set>
PyGetSetDef property(const char* name, std::string_view doc = {}) {
    return {name, &getter_entry<Get>, &setter_entry<Set>, doc.empty() ? nullptr : keep_text(std::string(doc)), nullptr};
}

// The shared field getters: a read-only property that reads one member under a shared borrow.
template <class C, class M>
C class_of_member(M C::*);

template <auto Member>
const auto& read_field(const Shared<decltype(class_of_member(Member))>& self) {
    return (*self).*Member;
}

template <auto Member>
PyGetSetDef field(const char* name, std::string_view doc = {}) {
    return getter<&read_field<Member>>(name, doc);
}

// ---- slots ----------------------------------------------------------------------------------
// Each maps one interpreter slot signature to a body taking `self` as declared.

template <auto Body>
PyObject* unary_slot(PyObject* self) noexcept {
    using Traits = FunctionTraits<decltype(Body)>;
    using SelfType = Head<typename Traits::Args>;
    try {
        SelfType taken = SelfKind<SelfType>::take(self);
        return invoke_to_python<typename Traits::Result>([&]() -> decltype(auto) { return Body(taken); });
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

template <auto Body>
PyObject* binary_slot(PyObject* self, PyObject* other) noexcept {
    using Traits = FunctionTraits<decltype(Body)>;
    using SelfType = Head<typename Traits::Args>;
    try {
        SelfType taken = SelfKind<SelfType>::take(self);
        return invoke_to_python<typename Traits::Result>([&]() -> decltype(auto) { return Body(taken, other); });
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// tp_iternext: a body returning a null Ref ends the iteration without an error.
template <auto Body>
PyObject* iternext_slot(PyObject* self) noexcept {
    using SelfType = Head<typename FunctionTraits<decltype(Body)>::Args>;
    try {
        SelfType taken = SelfKind<SelfType>::take(self);
        return Body(taken).release();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

template <auto Body>
PyObject* richcompare_slot(PyObject* self, PyObject* other, int op) noexcept {
    using SelfType = Head<typename FunctionTraits<decltype(Body)>::Args>;
    try {
        SelfType taken = SelfKind<SelfType>::take(self);
        return to_python(Body(taken, other, op));
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// mp_ass_subscript and tp_setattro: `value` is null for deletion.
template <auto Body>
int assign_slot(PyObject* self, PyObject* key, PyObject* value) noexcept {
    using SelfType = Head<typename FunctionTraits<decltype(Body)>::Args>;
    try {
        SelfType taken = SelfKind<SelfType>::take(self);
        Body(taken, key, value);
        return 0;
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

template <auto Body>
Py_ssize_t length_slot(PyObject* self) noexcept {
    using SelfType = Head<typename FunctionTraits<decltype(Body)>::Args>;
    try {
        SelfType taken = SelfKind<SelfType>::take(self);
        return Py_ssize_t(Body(taken));
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

template <auto Body>
int predicate_slot(PyObject* self, PyObject* other) noexcept {
    using SelfType = Head<typename FunctionTraits<decltype(Body)>::Args>;
    try {
        SelfType taken = SelfKind<SelfType>::take(self);
        return Body(taken, other) ? 1 : 0;
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

template <auto Body>
int truth_slot(PyObject* self) noexcept {
    using SelfType = Head<typename FunctionTraits<decltype(Body)>::Args>;
    try {
        SelfType taken = SelfKind<SelfType>::take(self);
        return Body(taken) ? 1 : 0;
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

template <class Entry>
PyType_Slot slot(int id, Entry entry) {
    return {id, reinterpret_cast<void*>(entry)};
}

}  // namespace zelvo::py
