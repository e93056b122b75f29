// Path texts of the state tree: the parser from text to steps, the writers of child paths and
// the order in which a commit writes paths.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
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
// The writers of the proxies' child paths. parse_path reads what they write as the steps of the
// parent followed by one step for the key, so that a write reported at a child path lands at that
// child when the commit replays it. The parent must have all its brackets closed. A key that the
// plain form would cut, drop or misread is written in the quoted bracket form parent['...'], with
// ' " and \ escaped by a backslash: keys that are empty or hold . [ ] ' " or \.

// parent.name, or the name alone under an empty parent; reads back as the text key name.
std::string attribute_child_path(std::string_view parent, std::string_view name);

// parent[key], or the key alone under an empty parent. key_text is the key's str(); key_is_text
// tells whether the key itself is a str. A str key reads back as that text key: one whose bracket
// text would read as an index ("3", "007", "+3") is quoted. A non-str key is written as its text,
// so the int 3 gives parent[3], the index 3 (and -3 gives parent[-3], the text key -3). Under an
// empty parent the key alone is read by the dotted rule, where digits are a text key: "3" there
// is the text key 3 whatever the key's type.
std::string item_child_path(std::string_view parent, std::string_view key_text, bool key_is_text);

// Whether the child path writers put a key down as it is (not in the quoted form): then the
// child path reads as the parent's steps followed by one step whose text is the key itself.
bool item_key_written_plainly(std::string_view key_text, bool key_is_text) noexcept;
bool attribute_name_written_plainly(std::string_view name) noexcept;

// The same rule as attribute_child_path.
std::string child_key_path(std::string_view parent, std::string_view key);

// Plain forms that never quote, and so do not always read back as one step: parent.name and
// parent[key_text], and the name or key text alone under an empty parent.
std::string dot_child_path(std::string_view parent, std::string_view name);
std::string bracket_child_path(std::string_view parent, std::string_view key_text);

// --- Commit order ------------------------------------------------------------------------

// The number of steps parse_path reads from path.
std::size_t path_depth(std::string_view path);

// Orders recorded changes for writing at commit: by path_depth, so that a value written at a
// parent lands before the writes below it instead of replacing them; entries of equal depth keep
// their log order, so the later of two writes to one place wins. path_of(entry) gives a text
// convertible to std::string_view (a member pointer such as &Delta::path serves). Each path is
// parsed once. If path_of throws, entries are unchanged; Entry's move must not throw.
template <class Entry, class PathOf>
void order_for_commit(std::vector<Entry>& entries, PathOf path_of) {
    // (depth, log position): sorting these pairs is a stable sort by depth.
    std::vector<std::pair<std::size_t, std::size_t>> keys;
    keys.reserve(entries.size());
    for (std::size_t position = 0; position < entries.size(); ++position) {
        // One full expression: path_of may return a temporary string.
        keys.emplace_back(path_depth(std::invoke(path_of, std::as_const(entries[position]))), position);
    }
    std::sort(keys.begin(), keys.end());
    std::vector<Entry> ordered;
    ordered.reserve(entries.size());
    for (const auto& key : keys) {
        ordered.push_back(std::move(entries[key.second]));
    }
    entries = std::move(ordered);
}

}  // namespace zelvo
