// Path grammar: parse_path and the child-path writers that parse_path reads back.
//
// The grammar is defined over Unicode scalar values, but every character it gives a meaning to
// ('.', '[', ']', '+', quotes, digits) is ASCII, and in UTF-8 no byte of a multi-byte sequence is
// ever ASCII. Walking bytes is therefore exactly the same as walking scalar values, and it keeps
// working (as plain key bytes) should a caller ever pass something that is not UTF-8.
#include "structures_helper/path.hpp"

#include <limits>

namespace zelvo {
namespace {

constexpr std::string_view QUOTE_CHARS = "'\"";

bool is_quote(char c) noexcept { return c == '\'' || c == '"'; }

bool parse_bracket_index(std::string_view text, std::uint64_t& index) noexcept {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return false;
    }
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    index = value;
    return true;
}

std::string_view strip_bracket_quotes(std::string_view text) noexcept {
    const auto first = text.find_first_not_of(QUOTE_CHARS);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(QUOTE_CHARS);
    return text.substr(first, last - first + 1);
}

// The number test runs on the raw bracket text, so ['2'] stays a key while [2] is an index.
PathSegment bracket_segment(std::string_view bracket_text) {
    std::uint64_t index = 0;
    if (parse_bracket_index(bracket_text, index)) {
        return PathSegment::make_index(index);
    }
    return PathSegment::make_key(std::string(strip_bracket_quotes(bracket_text)));
}

void end_pending_key(std::string& pending, std::vector<PathSegment>& segments) {
    if (!pending.empty()) {
        segments.push_back(PathSegment::make_key(std::move(pending)));
        pending.clear();
    }
}

// A dotted step is cut by '.' and '[' and vanishes when empty; anything else survives it.
bool fits_dotted(std::string_view key) noexcept {
    return !key.empty() && key.find_first_of(".[") == std::string_view::npos;
}

// A bracket text ends at the first ']', and quote stripping eats quotes at either end.
bool fits_quoted_bracket(std::string_view key) noexcept {
    return key.find(']') == std::string_view::npos &&
           (key.empty() || (!is_quote(key.front()) && !is_quote(key.back())));
}

// Keys that look odd in dotted form are bracketed even where the dotted form would survive,
// so that a reader of the path sees them as one key.
bool prefers_bracket(std::string_view key) noexcept {
    return key.empty() || key.find_first_of(".[]'\"") != std::string_view::npos;
}

std::string dotted_child(std::string_view parent, std::string_view key) {
    std::string path(parent);
    if (!path.empty()) {
        path += '.';
    }
    path += key;
    return path;
}

std::string quoted_bracket_child(std::string_view parent, std::string_view key) {
    std::string path(parent);
    path += "['";
    path += key;
    path += "']";
    return path;
}

}  // namespace

std::vector<PathSegment> parse_path(std::string_view path) {
    std::vector<PathSegment> segments;
    std::string pending;
    std::size_t pos = 0;
    while (pos < path.size()) {
        const char c = path[pos];
        if (c == '.') {
            end_pending_key(pending, segments);
            ++pos;
        } else if (c == '[') {
            end_pending_key(pending, segments);
            const std::size_t open = pos + 1;
            const std::size_t close = path.find(']', open);
            const std::size_t end = close == std::string_view::npos ? path.size() : close;
            segments.push_back(bracket_segment(path.substr(open, end - open)));
            pos = close == std::string_view::npos ? path.size() : close + 1;
        } else {
            pending += c;
            ++pos;
        }
    }
    end_pending_key(pending, segments);
    return segments;
}

bool key_round_trips(std::string_view key) noexcept {
    return fits_dotted(key) || fits_quoted_bracket(key);
}

std::string child_key_path(std::string_view parent, std::string_view key) {
    if (!prefers_bracket(key)) {
        return dotted_child(parent, key);
    }
    if (fits_quoted_bracket(key)) {
        return quoted_bracket_child(parent, key);
    }
    if (fits_dotted(key)) {
        return dotted_child(parent, key);
    }
    // No form survives; the bracket form at least keeps a quoted key like 'x.y' in one step.
    return quoted_bracket_child(parent, key);
}

std::string child_index_path(std::string_view parent, std::uint64_t index) {
    std::string path(parent);
    path += '[';
    path += std::to_string(index);
    path += ']';
    return path;
}

std::string dot_child_path(std::string_view parent, std::string_view name) {
    return dotted_child(parent, name);
}

std::string bracket_child_path(std::string_view parent, std::string_view key_text) {
    if (parent.empty()) {
        return std::string(key_text);
    }
    std::string path(parent);
    path += '[';
    path += key_text;
    path += ']';
    return path;
}

}  // namespace zelvo
