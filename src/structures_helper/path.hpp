// Path texts of the state tree: the parser from text to steps, and the writers of child paths.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zelvo {

// One step of a parsed path: a text key (possibly empty) or an unsigned 64-bit list index.
class PathSegment {
public:
    static PathSegment make_key(std::string key) { return PathSegment(std::move(key)); }
    static PathSegment make_index(std::uint64_t index) { return PathSegment(index); }

    bool is_index() const noexcept { return std::holds_alternative<std::uint64_t>(step_); }
    bool is_key() const noexcept { return !is_index(); }
    // Precondition: is_key() (resp. is_index()); std::bad_variant_access otherwise.
    const std::string& key() const { return std::get<std::string>(step_); }
    std::uint64_t index() const { return std::get<std::uint64_t>(step_); }

    friend bool operator==(const PathSegment&, const PathSegment&) = default;

private:
    explicit PathSegment(std::string key) : step_(std::move(key)) {}
    explicit PathSegment(std::uint64_t index) : step_(index) {}

    std::variant<std::string, std::uint64_t> step_;
};

// Reads a path such as a.b[2]['k'] into its steps. Never fails; any text yields some list,
// possibly empty. The text is expected to be UTF-8, but other bytes are carried through as
// key characters.
std::vector<PathSegment> parse_path(std::string_view path);

// --- Child paths -------------------------------------------------------------------------
//
// child_key_path(parent, key) writes a path that parse_path reads as the steps of parent followed
// by ONE Key equal to key: parent.key for ordinary keys (key alone under an empty parent), and
// parent['key'] with ' and \ escaped by a backslash for keys that are empty or hold . [ ] ' " or \.
// The parent must have all its brackets closed.
std::string child_key_path(std::string_view parent, std::string_view key);
// parent[n]; under an empty parent the text [n], which still reads back as the index.
std::string child_index_path(std::string_view parent, std::uint64_t index);

// The proxies' own plain forms, which never quote: parent.name and parent[key_text], and the
// name or key text alone under an empty parent.
std::string dot_child_path(std::string_view parent, std::string_view name);
std::string bracket_child_path(std::string_view parent, std::string_view key_text);

}  // namespace zelvo
