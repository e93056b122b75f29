// Path grammar: parse_path, and the child-path writers that parse_path reads back.
//
// The grammar is defined over Unicode scalar values, but every character it gives a meaning to
// ('.', '[', ']', '+', quotes, digits) is ASCII, and in UTF-8 no byte of a multi-byte sequence is
// ever ASCII. Walking bytes is therefore exactly the same as walking scalar values, and it keeps
// working (as plain key bytes) should a caller ever pass something that is not UTF-8.
#include "paths/path.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace zelvo {
namespace {

constexpr std::string_view kQuoteChars = "'\"";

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
    const auto first = text.find_first_not_of(kQuoteChars);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(kQuoteChars);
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

// A bracket opened by a quote, ['...'] or ["..."], runs to the same quote directly followed by
// "]"; inside it a backslash escapes a quote or a backslash. Quotes left unescaped at either end
// are stripped as in a plain bracket, so ['"'b"''] still reads b, while an escaped one stays:
// this is how a key holding "]", "." or boundary quotes is written as one step. Returns the
// position after "]", or npos when the text has no such end (the plain rules then apply).
std::size_t scan_quoted_bracket(std::string_view path, std::size_t open, std::string& key) {
    const char quote = path[open];
    std::vector<bool> escaped;
    for (std::size_t i = open + 1; i < path.size(); ++i) {
        const char c = path[i];
        if (c == '\\' && i + 1 < path.size() && (is_quote(path[i + 1]) || path[i + 1] == '\\')) {
            key += path[++i];
            escaped.push_back(true);
        } else if (c == quote && i + 1 < path.size() && path[i + 1] == ']') {
            std::size_t first = 0, last = key.size();
            while (first < last && is_quote(key[first]) && !escaped[first]) ++first;
            while (last > first && is_quote(key[last - 1]) && !escaped[last - 1]) --last;
            key = key.substr(first, last - first);
            return i + 2;
        } else {
            key += c;
            escaped.push_back(false);
        }
    }
    return std::string_view::npos;
}

void end_pending_key(std::string& pending, std::vector<PathSegment>& segments) {
    if (!pending.empty()) {
        segments.push_back(PathSegment::make_key(std::move(pending)));
        pending.clear();
    }
}

// Keys that a dotted step would cut, drop or make hard to read are written in the quoted form.
constexpr std::array<bool, 256> quoted_key_characters = [] {
    std::array<bool, 256> table{};
    for (const unsigned char c : std::string_view(".[]'\"\\")) table[c] = true;
    return table;
}();

bool needs_quoted_bracket(std::string_view key) noexcept {
    return key.empty() ||
           std::any_of(key.begin(), key.end(), [](char c) { return quoted_key_characters[static_cast<unsigned char>(c)]; });
}

std::string dotted_child(std::string_view parent, std::string_view key) {
    std::string path(parent);
    if (!path.empty()) {
        path += '.';
    }
    path += key;
    return path;
}

std::string plain_bracket_child(std::string_view parent, std::string_view key_text) {
    std::string path(parent);
    path += '[';
    path += key_text;
    path += ']';
    return path;
}

std::string quoted_bracket_child(std::string_view parent, std::string_view key) {
    std::string path(parent);
    path += "['";
    for (const char c : key) {
        if (is_quote(c) || c == '\\') path += '\\';
        path += c;
    }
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
            if (open < path.size() && is_quote(path[open])) {
                std::string key;
                const std::size_t after = scan_quoted_bracket(path, open, key);
                if (after != std::string_view::npos) {
                    segments.push_back(PathSegment::make_key(std::move(key)));
                    pos = after;
                    continue;
                }
            }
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

bool item_key_written_plainly(std::string_view key_text, bool key_is_text) noexcept {
    std::uint64_t index = 0;
    return !needs_quoted_bracket(key_text) && !(key_is_text && parse_bracket_index(key_text, index));
}

bool attribute_name_written_plainly(std::string_view name) noexcept { return !needs_quoted_bracket(name); }

std::string attribute_child_path(std::string_view parent, std::string_view name) {
    return needs_quoted_bracket(name) ? quoted_bracket_child(parent, name) : dotted_child(parent, name);
}

std::string item_child_path(std::string_view parent, std::string_view key_text, bool key_is_text) {
    // The key alone and the quoted bracket read back the same whether a dot or a bracket led in.
    if (parent.empty() || needs_quoted_bracket(key_text)) {
        return attribute_child_path(parent, key_text);
    }
    std::uint64_t index = 0;
    if (key_is_text && parse_bracket_index(key_text, index)) {
        return quoted_bracket_child(parent, key_text);
    }
    return plain_bracket_child(parent, key_text);
}

std::string child_key_path(std::string_view parent, std::string_view key) { return attribute_child_path(parent, key); }

std::string dot_child_path(std::string_view parent, std::string_view name) { return dotted_child(parent, name); }

std::string bracket_child_path(std::string_view parent, std::string_view key_text) {
    return parent.empty() ? std::string(key_text) : plain_bracket_child(parent, key_text);
}

std::size_t path_depth(std::string_view path) { return parse_path(path).size(); }

}  // namespace zelvo
