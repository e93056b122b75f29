// Escapers of caller texts for messages and diagnostic lines.
//
// Both walk bytes: every character they escape is ASCII or (for the C1 range) a two-byte UTF-8
// sequence led by 0xC2, and no byte of another multi-byte sequence is below 0x80, so the bytes of
// ordinary non-ASCII characters pass through untouched.
#include "base/log_text.hpp"

namespace zelvo {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

bool is_c0_or_delete(unsigned char byte) noexcept { return byte < 0x20 || byte == 0x7F; }

// \u{7f}, \u{1}: the code in hex without leading zeros.
void append_braced_escape(std::string& out, unsigned char code) {
    out += "\\u{";
    if (code >= 0x10) out += HEX_DIGITS[code >> 4];
    out += HEX_DIGITS[code & 0xF];
    out += '}';
}

// \x07, \x9f: always two digits.
void append_hex_escape(std::string& out, unsigned char code) {
    out += "\\x";
    out += HEX_DIGITS[code >> 4];
    out += HEX_DIGITS[code & 0xF];
}

}  // namespace

std::string debug_quoted(std::string_view text, C1Controls c1) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
        switch (byte) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (is_c0_or_delete(byte)) {
                append_braced_escape(out, byte);
            } else if (c1 == C1Controls::escaped && byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
                append_braced_escape(out, next);
                ++i;
            } else {
                out += char(byte);
            }
        }
    }
    return out + "\"";
}

std::string debug_path_text(std::optional<std::string_view> path) {
    if (!path) return "None";
    return "Some(" + debug_quoted(*path, C1Controls::kept) + ")";
}

// A topic is caller text written into a line-oriented log, so a newline or a terminal escape in
// it could forge or garble lines; a printable topic still reads exactly as given.
std::string topic_for_log(std::string_view topic) {
    std::string out;
    out.reserve(topic.size());
    for (std::size_t i = 0; i < topic.size(); ++i) {
        const auto byte = static_cast<unsigned char>(topic[i]);
        const auto next = i + 1 < topic.size() ? static_cast<unsigned char>(topic[i + 1]) : 0u;
        if (byte == '\t')
            out += "\\t";
        else if (byte == '\n')
            out += "\\n";
        else if (byte == '\r')
            out += "\\r";
        else if (is_c0_or_delete(byte))
            append_hex_escape(out, byte);
        else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {  // UTF-8 of U+0080..U+009F
            append_hex_escape(out, static_cast<unsigned char>(next));
            ++i;
        } else
            out += char(byte);
    }
    return out;
}

}  // namespace zelvo
