// Texts known at compile time: template string literals and interned attribute names.
#pragma once

#include "error.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace zelvo::py {

// A string literal usable as a template argument.
template <std::size_t N>
struct FixedString {
    char text[N]{};
    constexpr FixedString(const char (&literal)[N]) { std::copy_n(literal, N, text); }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// An interned str made once per process and kept for its life (borrowed reference).
template <FixedString Name>
PyObject* interned() {
    static PyObject* cell = nullptr;
    if (!cell) {
        PyObject* made = PyUnicode_InternFromString(Name.text);
        if (!made) throw_fetched();
        cell = made;
    }
    return cell;
}

}  // namespace zelvo::py
