// How a target reports a property that does not hold: the property and the texts involved on
// stderr, then abort(), which libFuzzer records as a crash together with the input that caused
// it. Exceptions are not caught here: a target catches the error types its core documents, and
// anything else that escapes reaches std::terminate, which is a crash as well.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace zelvo::fuzz {

// The text with every byte outside printable ASCII as \xNN, so that a report is readable
// whatever the input held.
inline std::string printable(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    return out;
}

[[noreturn]] inline void broken(std::string_view property, std::string_view detail = {}) {
    std::fprintf(stderr, "\n== property broken: %.*s\n", static_cast<int>(property.size()), property.data());
    if (!detail.empty()) {
        const std::string shown = printable(detail);
        std::fprintf(stderr, "   %s\n", shown.c_str());
    }
    std::abort();
}

inline void expect(bool holds, std::string_view property, std::string_view detail = {}) {
    if (!holds) broken(property, detail);
}

}  // namespace zelvo::fuzz
