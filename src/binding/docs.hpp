// Docstrings and text signatures assembled at compile time, and the parameter count they declare.
#pragma once

#include "text.hpp"

#include <array>
#include <cstddef>
#include <string_view>

namespace zelvo::py {

namespace docs {

constexpr std::string_view trim(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// The parameter list inside "(...)", trimmed.
constexpr std::string_view inner(std::string_view signature) {
    signature = trim(signature);
    if (signature.size() >= 2 && signature.front() == '(' && signature.back() == ')')
        signature = signature.substr(1, signature.size() - 2);
    return trim(signature);
}

// How many parameters a text signature declares, "$self" not counted. Written with indexes
// rather than string_view::find, which GCC cannot evaluate at compile time under UBSan.
constexpr std::size_t parameter_count(std::string_view signature) {
    const std::string_view rest = inner(signature);
    std::size_t count = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= rest.size(); ++i) {
        if (i < rest.size() && rest[i] != ',') continue;
        const std::string_view item = trim(rest.substr(start, i - start));
        if (!item.empty() && item != "$self") ++count;
        start = i + 1;
    }
    return count;
}

// "name($self, a, b=1)\n--\n\ndoc" for a method, "name(a, b=1)\n--\n\ndoc" for a function.
template <FixedString Name, FixedString Signature, FixedString Doc, bool IsMethod>
struct Docstring {
    static constexpr std::string_view params = inner(Signature.view());
    static constexpr std::string_view self = IsMethod ? (params.empty() ? "$self" : "$self, ") : "";
    static constexpr std::string_view parts[] = {Name.view(), "(", self, params, ")\n--\n\n", Doc.view()};

    static constexpr std::size_t size() {
        std::size_t total = 0;
        for (std::string_view part : parts) total += part.size();
        return total;
    }
    static constexpr std::array<char, size() + 1> build() {
        std::array<char, size() + 1> out{};
        std::size_t at = 0;
        for (std::string_view part : parts)
            for (char c : part) out[at++] = c;
        return out;
    }
    static constexpr std::array<char, size() + 1> text = build();
};

// A doc string as stored: null when empty, so that the attribute's __doc__ is None.
template <FixedString Doc>
constexpr const char* stored_doc() {
    if constexpr (Doc.view().empty())
        return nullptr;
    else
        return Doc.text;
}

}  // namespace docs

}  // namespace zelvo::py
