// Converters between Python objects and C++ values, with the binding's conversion messages.
#pragma once

#include "args.hpp"
#include "instance.hpp"

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::py {

// Typed views of a Python object: the converter checked the type, the wrapper owns a reference.
struct Dict {
    Ref ref;
    PyObject* get() const noexcept { return ref.get(); }
};
struct Tuple {
    Ref ref;
    PyObject* get() const noexcept { return ref.get(); }
};

// "'{}' object cannot be converted to '{}'", with the qualified name of the object's type.
[[noreturn]] void throw_cannot_convert(PyObject* object, const char* target);
// A type's __name__ or __qualname__, read without running Python code; nullopt when it cannot be
// had (an ordinary error, discarded).
enum class TypeText { name, qualified_name };
std::optional<std::string> type_text(PyTypeObject* type, TypeText which);
std::string type_qualname(PyObject* object);
std::string type_name(PyObject* object);  // the type's __name__, or "unknown"
[[noreturn]] void throw_out_of_range();
// A default in a text signature that its parameter's type cannot read: a fault of the table.
[[noreturn, gnu::cold]] void throw_bad_default(const Param& param);

// Conversion of one argument. `from` gets the object the caller passed; `missing` makes the
// value of a parameter that was left out, from the default in the text signature.
template <class T>
struct Converter;

template <>
struct Converter<Ref> {
    static Ref from(PyObject* object) { return Ref::borrow(object); }
    static Ref missing(const Param&) { return Ref::none(); }
};

// Parameters whose default is None: None (or leaving the argument out) means absent.
template <class T>
struct Converter<std::optional<T>> {
    static std::optional<T> from(PyObject* object) {
        if (object == Py_None) return std::nullopt;
        return Converter<T>::from(object);
    }
    static std::optional<T> missing(const Param&) { return std::nullopt; }
};

bool bool_from_python(PyObject* object);
template <>
struct Converter<bool> {
    static bool from(PyObject* object) { return bool_from_python(object); }
    static bool missing(const Param& param) { return param.default_text && *param.default_text == "True"; }
};

long long signed_from_python(PyObject* object, long long min, long long max);
unsigned long long unsigned_from_python(PyObject* object, unsigned long long max);
template <std::integral T>
requires(!std::same_as<T, bool>) struct Converter<T> {
    static T from(PyObject* object) {
        if constexpr (std::is_signed_v<T>)
            return T(signed_from_python(object, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
        else
            return T(unsigned_from_python(object, std::numeric_limits<T>::max()));
    }
    // Called once per callable, when its defaults are read from the text signature.
    static T missing(const Param& param) {
        T value{};
        if (!param.default_text) return value;
        const std::string& text = *param.default_text;
        auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (status != std::errc() || end != text.data() + text.size()) throw_bad_default(param);
        return value;
    }
};

template <>
struct Converter<std::string> {
    static std::string from(PyObject* object);
    static std::string missing(const Param&) { return {}; }
};

template <class T, bool (*Check)(PyObject*), const char* Target>
struct CheckedConverter {
    static T from(PyObject* object) {
        if (!Check(object)) throw_cannot_convert(object, Target);
        return T{Ref::borrow(object)};
    }
};
bool is_dict(PyObject* object);
bool is_tuple(PyObject* object);
inline constexpr char py_dict_name[] = "PyDict";
inline constexpr char py_tuple_name[] = "PyTuple";
template <>
struct Converter<Dict> : CheckedConverter<Dict, is_dict, py_dict_name> {};
template <>
struct Converter<Tuple> : CheckedConverter<Tuple, is_tuple, py_tuple_name> {};

// The module's own classes: checked, and borrowed where the body needs the value.
template <Bound T>
struct Converter<Object<T>> {
    static Object<T> from(PyObject* object) { return Object<T>::of(object); }
};
template <Bound T>
struct Converter<Shared<T>> {
    static Shared<T> from(PyObject* object) { return Shared<T>::of(object); }
};
template <Bound T>
struct Converter<Exclusive<T>> {
    static Exclusive<T> from(PyObject* object) { return Exclusive<T>::of(object); }
};

// A failed conversion with TypeError is raised as "argument '{}': {}" with the original as cause.
Error name_argument(Error error, const std::string& name);

// Whether a parameter of type T can have a default in its text signature.
template <class T>
concept has_default = requires(const Param& param) {
    Converter<T>::missing(param);
};

// A parameter left out that has no default: the signature's matching makes that impossible.
template <class T>
[[noreturn, gnu::cold]] T missing_argument(const Param& param) {
    throw Fault("argument '" + param.name + "' has no default");
}

// Converts a given argument; a conversion TypeError is reworded to name the parameter.
template <class T>
T convert_argument(PyObject* object, const Param& param) {
    try {
        return Converter<T>::from(object);
    } catch (Error& error) {
        throw name_argument(std::move(error), param.name);
    }
}

// Results: a new reference for the interpreter.
inline PyObject* to_python(Ref value) {
    if (!value) throw Fault("a body returned no object");
    return value.release();
}
inline PyObject* to_python(bool value) { return Py_NewRef(value ? Py_True : Py_False); }
inline PyObject* to_python(double value) { return check(PyFloat_FromDouble(value)).release(); }
template <std::integral T>
requires(!std::same_as<T, bool>) PyObject* to_python(T value) {
    if constexpr (std::is_signed_v<T>)
        return check(PyLong_FromLongLong(value)).release();
    else
        return check(PyLong_FromUnsignedLongLong(value)).release();
}
inline PyObject* to_python(std::string_view text) {
    return check(PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size()))).release();
}
inline PyObject* to_python(const std::string& text) { return to_python(std::string_view(text)); }
inline PyObject* to_python(const char* text) { return to_python(std::string_view(text)); }
inline PyObject* to_python(Dict value) { return to_python(std::move(value.ref)); }

// Python values as owned references, for bodies that build containers.
template <class T>
Ref to_ref(T&& value) {
    return Ref::steal(to_python(std::forward<T>(value)));
}

// Text of a str object (UTF-8); raises the encoding error for lone surrogates.
std::string_view utf8_view(PyObject* str);

}  // namespace zelvo::py
