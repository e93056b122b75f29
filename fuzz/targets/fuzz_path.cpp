// Fuzzes the path grammar and the child-path writers that must read back through it.
//
// The input is one path text. Three properties are checked on it:
//   - parse_path agrees with a literal model of the plain grammar (dots, brackets, the index
//     test, quote stripping) on every text where that grammar alone applies, that is, where no
//     bracket opens with a quote: the quoted bracket form is the parser's own extension and the
//     writers' read-back below is what pins it down;
//   - every child path written by attribute_child_path or item_child_path reads back as the
//     parent's steps followed by one step for the key, for keys taken from the input (the texts
//     of its parsed steps and its lines), under parents built by those same writers, which is
//     how every proxy path comes about; a key said to be written plainly is put down as it is;
//   - order_for_commit over the input's lines is a stable sort by path_depth.
#include "paths/path.hpp"

#include "fuzz_check.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using zelvo::PathSegment;
using zelvo::fuzz::expect;
using Segments = std::vector<PathSegment>;

// Enough keys to nest parents of every form, short enough that a parent stays a few KB long:
// every check parses it again.
constexpr std::size_t kMaxKeys = 16;
constexpr std::size_t kMaxKeyLength = 256;

bool is_quote(char c) { return c == '\'' || c == '"'; }

// "+"? digits, at most 18446744073709551615: by comparing digit texts, not by arithmetic, so
// that the model does not share the parser's overflow test.
std::optional<std::uint64_t> bracket_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const std::size_t first = text.find_first_not_of('0');
    const std::string_view significant = first == std::string_view::npos ? "0" : text.substr(first);
    constexpr std::string_view kMax = "18446744073709551615";
    if (significant.size() > kMax.size() || (significant.size() == kMax.size() && significant > kMax)) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : significant) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return value;
}

PathSegment bracket_step(std::string_view text) {
    if (const auto number = bracket_number(text)) return PathSegment::make_index(*number);
    while (!text.empty() && is_quote(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_quote(text.back())) text.remove_suffix(1);
    return PathSegment::make_key(std::string(text));
}

// The plain grammar step by step; nothing when a bracket opens with a quote.
std::optional<Segments> plain_grammar(std::string_view path) {
    Segments segments;
    std::string pending;
    const auto end_key = [&] {
        if (!pending.empty()) segments.push_back(PathSegment::make_key(pending));
        pending.clear();
    };
    std::size_t pos = 0;
    while (pos < path.size()) {
        const char c = path[pos++];
        if (c == '.') {
            end_key();
        } else if (c != '[') {
            pending += c;
        } else {
            end_key();
            if (pos < path.size() && is_quote(path[pos])) return std::nullopt;
            const std::size_t close = std::min(path.find(']', pos), path.size());
            segments.push_back(bracket_step(path.substr(pos, close - pos)));
            pos = close < path.size() ? close + 1 : close;
        }
    }
    end_key();
    return segments;
}

std::string describe(const Segments& segments) {
    std::string out = "[";
    for (const auto& segment : segments) {
        if (out.size() > 1) out += ", ";
        out += segment.is_index() ? "Index(" + std::to_string(segment.index()) + ")" : "Key(\"" + segment.key() + "\")";
    }
    return out + "]";
}

void check_grammar(std::string_view path) {
    const Segments parsed = zelvo::parse_path(path);
    expect(zelvo::path_depth(path) == parsed.size(), "path_depth counts the parsed steps", path);
    if (const auto model = plain_grammar(path)) {
        expect(parsed == *model, "parse_path follows the plain grammar",
               std::string(path) + " | parsed " + describe(parsed) + " | model " + describe(*model));
    }
}

// The texts the writers are tried with.
std::vector<std::string> keys_of(std::string_view input) {
    std::vector<std::string> keys;
    const auto add = [&](std::string key) {
        if (keys.size() < kMaxKeys && key.size() <= kMaxKeyLength) keys.push_back(std::move(key));
    };
    for (const auto& segment : zelvo::parse_path(input)) {
        add(segment.is_index() ? std::to_string(segment.index()) : segment.key());
    }
    for (std::size_t start = 0; start <= input.size();) {
        const std::size_t end = std::min(input.find('\n', start), input.size());
        add(std::string(input.substr(start, end - start)));
        start = end + 1;
    }
    return keys;
}

void expect_reads_back(const std::string& written, const std::string& parent, const Segments& parent_steps,
                       const PathSegment& step, std::string_view form) {
    Segments expected = parent_steps;
    expected.push_back(step);
    const Segments parsed = zelvo::parse_path(written);
    expect(parsed == expected, form,
           "parent " + parent + " | written " + written + " | parsed " + describe(parsed) + " | expected " + describe(expected));
}

// parent.name or parent[key], or the key alone under an empty parent.
std::string plain_form(const std::string& parent, const std::string& key, bool as_item) {
    if (parent.empty()) return key;
    return as_item ? parent + "[" + key + "]" : parent + "." + key;
}

// The three ways a proxy writes a child: an attribute, a str item and an item of another type,
// whose text reads as an index under a parent when the bracket number test takes it.
std::vector<std::string> check_children(const std::string& parent, const std::string& key) {
    const std::string attribute = zelvo::attribute_child_path(parent, key);
    const std::string text_item = zelvo::item_child_path(parent, key, true);
    const std::string other_item = zelvo::item_child_path(parent, key, false);
    const PathSegment text_step = PathSegment::make_key(key);
    const auto number = bracket_number(key);
    const PathSegment other_step = !parent.empty() && number ? PathSegment::make_index(*number) : text_step;
    const Segments parent_steps = zelvo::parse_path(parent);

    expect_reads_back(attribute, parent, parent_steps, text_step, "attribute_child_path reads back as parent + key");
    expect_reads_back(text_item, parent, parent_steps, text_step, "item_child_path of a str key reads back as parent + key");
    expect_reads_back(other_item, parent, parent_steps, other_step,
                      "item_child_path of another key reads back as parent + its step");
    if (zelvo::attribute_name_written_plainly(key)) {
        expect(attribute == plain_form(parent, key, false), "a plainly written name is put down as it is", attribute);
    }
    if (zelvo::item_key_written_plainly(key, true)) {
        expect(text_item == plain_form(parent, key, true), "a plainly written str key is put down as it is", text_item);
    }
    if (zelvo::item_key_written_plainly(key, false)) {
        expect(other_item == plain_form(parent, key, true), "a plainly written key is put down as it is", other_item);
    }
    return {attribute, text_item, other_item};
}

void check_writers(std::string_view input) {
    std::string parent;
    for (const std::string& key : keys_of(input)) {
        const std::vector<std::string> children = check_children(parent, key);
        // The next parent is one of the children, chosen by the key so that the fuzzer steers it.
        const std::size_t choice = key.empty() ? 0 : static_cast<unsigned char>(key.front()) % children.size();
        parent = children[choice];
    }
}

struct Change {
    std::string path;
    std::size_t position;
};

void check_commit_order(std::string_view input) {
    std::vector<Change> changes;
    for (std::size_t start = 0; start <= input.size();) {
        const std::size_t end = std::min(input.find('\n', start), input.size());
        changes.push_back({.path = std::string(input.substr(start, end - start)), .position = changes.size()});
        start = end + 1;
    }
    const std::size_t count = changes.size();
    zelvo::order_for_commit(changes, &Change::path);
    expect(changes.size() == count, "order_for_commit keeps every entry");
    std::vector<bool> seen(count, false);
    for (std::size_t i = 0; i < changes.size(); ++i) {
        expect(changes[i].position < count && !seen[changes[i].position], "order_for_commit permutes the entries");
        seen[changes[i].position] = true;
        if (i == 0) continue;
        const std::size_t before = zelvo::path_depth(changes[i - 1].path);
        const std::size_t here = zelvo::path_depth(changes[i].path);
        expect(before <= here, "order_for_commit sorts by depth", changes[i - 1].path + " before " + changes[i].path);
        expect(before < here || changes[i - 1].position < changes[i].position, "order_for_commit keeps log order within a depth",
               changes[i].path);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_grammar(input);
    check_writers(input);
    check_commit_order(input);
    return 0;
}
