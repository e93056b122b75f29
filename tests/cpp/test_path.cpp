// Tests of the path grammar, of the child-path writers that must read back through it, and of
// the order in which a commit writes paths.
#include "paths/path.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo {

void PrintTo(const PathSegment& segment, std::ostream* out) {
    if (segment.is_index()) {
        *out << "Index(" << segment.index() << ")";
    } else {
        *out << "Key(\"" << segment.key() << "\")";
    }
}

}  // namespace zelvo

namespace {

using zelvo::parse_path;
using zelvo::PathSegment;
using Segments = std::vector<PathSegment>;

PathSegment K(std::string key) { return PathSegment::make_key(std::move(key)); }
PathSegment I(std::uint64_t index) { return PathSegment::make_index(index); }

struct ParseCase {
    std::string path;
    Segments expected;
};

void expect_parses(const std::vector<ParseCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(parse_path(c.path), c.expected) << "path: " << c.path;
    }
}

TEST(PathParse, DotsSeparateAndEmptyKeysVanish) {
    expect_parses({
        {"", {}},
        {"...", {}},
        {"a", {K("a")}},
        {"a.b", {K("a"), K("b")}},
        {"a..b", {K("a"), K("b")}},
        {".a.b", {K("a"), K("b")}},
        {"a.b.", {K("a"), K("b")}},
        {".a.", {K("a")}},
        {"a.2", {K("a"), K("2")}},  // digits outside brackets are a key
    });
}

TEST(PathParse, BracketIndexRules) {
    expect_parses({
        {"a[0]", {K("a"), I(0)}},
        {"a[+0]", {K("a"), I(0)}},
        {"a[007]", {K("a"), I(7)}},
        {"a[+3]", {K("a"), I(3)}},
        {"[0]", {I(0)}},
        {"a[0][1]", {K("a"), I(0), I(1)}},
        {"a.[0]", {K("a"), I(0)}},
        {"[18446744073709551615]", {I(UINT64_MAX)}},
        {"[+18446744073709551615]", {I(UINT64_MAX)}},
        {"[00000018446744073709551615]", {I(UINT64_MAX)}},
        // Not numbers: they fall through to the key rule.
        {"[18446744073709551616]", {K("18446744073709551616")}},
        {"[99999999999999999999]", {K("99999999999999999999")}},
        {"a[-1]", {K("a"), K("-1")}},
        {"a[-0]", {K("a"), K("-0")}},
        {"a[+]", {K("a"), K("+")}},
        {"a[-]", {K("a"), K("-")}},
        {"a[++1]", {K("a"), K("++1")}},
        {"a[1+]", {K("a"), K("1+")}},
        {"a[ 1]", {K("a"), K(" 1")}},
        {"a[1 ]", {K("a"), K("1 ")}},
        {"a[1a]", {K("a"), K("1a")}},
        {"a[1:]", {K("a"), K("1:")}},              // the byte just past '9'
        {"a[/]", {K("a"), K("/")}},                // the byte just before '0'
        {"a[\xd9\xa3]", {K("a"), K("\xd9\xa3")}},  // a non-ASCII digit is not a digit
    });
}

TEST(PathParse, BracketKeyQuoteStripping) {
    expect_parses({
        {"a['b']", {K("a"), K("b")}},
        {"a[b]", {K("a"), K("b")}},
        {"a[\"b\"]", {K("a"), K("b")}},
        {"a['b\"]", {K("a"), K("b")}},
        {"a[\"b']", {K("a"), K("b")}},
        {"a['\"'b\"'']", {K("a"), K("b")}},
        {"a['it's']", {K("a"), K("it's")}},
        {"a[\"x'y\"]", {K("a"), K("x'y")}},
        {"a[' b ']", {K("a"), K(" b ")}},
        {"a[]", {K("a"), K("")}},
        {"a['']", {K("a"), K("")}},
        {"a['\"']", {K("a"), K("")}},
        {"a['x.y']", {K("a"), K("x.y")}},
        {"x['2']", {K("x"), K("2")}},  // the number test sees the quotes
        {"x[2]", {K("x"), I(2)}},
    });
}

TEST(PathParse, BracketBoundaries) {
    expect_parses({
        {"a]b", {K("a]b")}},
        {"a]", {K("a]")}},
        {"]", {K("]")}},
        {"a[[0]]", {K("a"), K("[0"), K("]")}},
        {"a[]]", {K("a"), K(""), K("]")}},
        {"[x].y", {K("x"), K("y")}},
        {"a[0]b", {K("a"), I(0), K("b")}},
        {"a[0].b", {K("a"), I(0), K("b")}},
        {"a.b[2]['k']", {K("a"), K("b"), I(2), K("k")}},
        // A bracket left open runs to the end and still yields its segment.
        {"a[3", {K("a"), I(3)}},
        {"a[", {K("a"), K("")}},
        {"a['b", {K("a"), K("b")}},
        {"a[b.c", {K("a"), K("b.c")}},
        {"[", {K("")}},
    });
}

TEST(PathParse, NonAsciiAndOddBytesAreKeyCharacters) {
    expect_parses({
        {"\xc3\xa4.\xe6\x97\xa5\xe6\x9c\xac[\xc3\xbc]", {K("\xc3\xa4"), K("\xe6\x97\xa5\xe6\x9c\xac"), K("\xc3\xbc")}},
        {"a['\xc3\xa9.\xf0\x9f\x98\x80']", {K("a"), K("\xc3\xa9.\xf0\x9f\x98\x80")}},
        // Not UTF-8 at all: must not crash, bytes stay as they are.
        {"\xff.\x80[\xfe]", {K("\xff"), K("\x80"), K("\xfe")}},
        {std::string("a\0b.c", 5), {K(std::string("a\0b", 3)), K("c")}},
    });
}

TEST(PathParse, QuotedBracketsWithEscapes) {
    const std::vector<std::pair<std::string, Segments>> cases = {
        {"a['b]c']", {K("a"), K("b]c")}},     {"a['it\\'s'].x", {K("a"), K("it's"), K("x")}},
        {"a[\"q\\\"\"]", {K("a"), K("q\"")}}, {"a['a\\\\']", {K("a"), K("a\\")}},
        {"a['a\\b']", {K("a"), K("a\\b")}},  // other backslashes stay
        {"a['b\"]", {K("a"), K("b")}},       // no matching close: the plain rules
        {"a['open", {K("a"), K("open")}},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(parse_path(path), expected) << path;
}

// --- Child paths ------------------------------------------------------------------------

using zelvo::attribute_child_path;
using zelvo::item_child_path;

struct ChildCase {
    std::string key;
    std::string written;  // under the parent "p"
};

// Attribute forms; the quoted ones are also the item forms of those keys.
const std::vector<ChildCase>& attribute_cases() {
    static const std::vector<ChildCase> cases = {
        {"a", "p.a"},
        {"2", "p.2"},
        {"-1", "p.-1"},
        {" sp ace ", "p. sp ace "},
        {"\xc3\xa4", "p.\xc3\xa4"},
        {"", "p['']"},
        {"a.b", "p['a.b']"},
        {"[0", "p['[0']"},
        {"it's", "p['it\\'s']"},
        {"x\"y", "p['x\\\"y']"},
        {"a]b", "p['a]b']"},
        {"]", "p[']']"},
        {"'a", "p['\\'a']"},
        {"b\"", "p['b\\\"']"},
        {"''", "p['\\'\\'']"},
        {"a.b]c", "p['a.b]c']"},
        {"[0]", "p['[0]']"},
        {"'x.y'", "p['\\'x.y\\'']"},
        {"\"a[b", "p['\\\"a[b']"},
        {"a.b'", "p['a.b\\'']"},
        {"x']y", "p['x\\']y']"},
        {"back\\", "p['back\\\\']"},
    };
    return cases;
}

// Parents of every shape a proxy path takes: empty, dotted, indexed, quoted, with a bare "]".
const std::vector<std::string>& parents() {
    static const std::vector<std::string> texts = {"", "p", "a.b[0]", "x['y.z']", "a]", "[0]"};
    return texts;
}

TEST(PathChild, AttributeForms) {
    for (const auto& c : attribute_cases()) {
        EXPECT_EQ(attribute_child_path("p", c.key), c.written) << "key: " << c.key;
    }
    EXPECT_EQ(attribute_child_path("", "a"), "a");
    EXPECT_EQ(attribute_child_path("", "3"), "3");
    EXPECT_EQ(attribute_child_path("", "a.b"), "['a.b']");
    EXPECT_EQ(attribute_child_path("", ""), "['']");
}

TEST(PathChild, ItemFormsOfTextKeys) {
    const std::vector<ChildCase> cases = {
        {"a", "p[a]"},
        {" 1", "p[ 1]"},
        {"-1", "p[-1]"},
        {"1a", "p[1a]"},
        {"++1", "p[++1]"},
        {"18446744073709551616", "p[18446744073709551616]"},  // too big for an index
        {"\xc3\xa4", "p[\xc3\xa4]"},
        // Would read back as an index.
        {"3", "p['3']"},
        {"007", "p['007']"},
        {"+3", "p['+3']"},
        {"18446744073709551615", "p['18446744073709551615']"},
        // Would be cut, stripped or misread.
        {"", "p['']"},
        {"a.b", "p['a.b']"},
        {"a]b", "p['a]b']"},
        {"[0]", "p['[0]']"},
        {"it's", "p['it\\'s']"},
        {"\\", "p['\\\\']"},
        {"'\"'", "p['\\'\\\"\\'']"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(item_child_path("p", c.key, true), c.written) << "key: " << c.key;
    }
    // Under an empty parent the key stands alone, where digits are a text key already.
    EXPECT_EQ(item_child_path("", "a", true), "a");
    EXPECT_EQ(item_child_path("", "007", true), "007");
    EXPECT_EQ(item_child_path("", "a.b", true), "['a.b']");
    EXPECT_EQ(item_child_path("", "", true), "['']");
}

// Texts of keys that are not str: an int's reads back as its index, any other as a text key.
TEST(PathChild, ItemFormsOfOtherKeys) {
    struct OtherKeyCase {
        std::string parent;
        std::string key_text;
        std::string written;
        Segments expected;
    };
    const std::vector<OtherKeyCase> cases = {
        {"p", "3", "p[3]", {K("p"), I(3)}},
        {"p", "0", "p[0]", {K("p"), I(0)}},
        {"a.b[0]", "18446744073709551615", "a.b[0][18446744073709551615]", {K("a"), K("b"), I(0), I(UINT64_MAX)}},
        {"p", "-3", "p[-3]", {K("p"), K("-3")}},
        {"p", "1.5", "p['1.5']", {K("p"), K("1.5")}},
        {"p", "(1, 'a')", "p['(1, \\'a\\')']", {K("p"), K("(1, 'a')")}},
        {"p", "True", "p[True]", {K("p"), K("True")}},
        {"", "3", "3", {K("3")}},
        {"", "1.5", "['1.5']", {K("1.5")}},
    };
    for (const auto& c : cases) {
        const std::string written = item_child_path(c.parent, c.key_text, false);
        EXPECT_EQ(written, c.written) << "parent: " << c.parent << " key: " << c.key_text;
        EXPECT_EQ(parse_path(written), c.expected) << written;
    }
}

TEST(PathChild, IntKeysUnderAParentReadBackAsIndexes) {
    for (const auto& parent : parents()) {
        if (parent.empty()) continue;  // the key alone is a text key: ItemFormsOfOtherKeys
        for (const std::uint64_t index : {std::uint64_t{0}, std::uint64_t{3}, std::uint64_t{10}, UINT64_MAX}) {
            Segments expected = parse_path(parent);
            expected.push_back(I(index));
            EXPECT_EQ(parse_path(item_child_path(parent, std::to_string(index), false)), expected) << "parent: " << parent;
        }
    }
}

TEST(PathChild, PlainProxyForms) {
    EXPECT_EQ(zelvo::dot_child_path("a", "b"), "a.b");
    EXPECT_EQ(zelvo::dot_child_path("", "b"), "b");
    EXPECT_EQ(zelvo::bracket_child_path("a", "k.x"), "a[k.x]");
    EXPECT_EQ(zelvo::bracket_child_path("", "k"), "k");
}

// Every text over an alphabet up to the given length, the empty text included.
std::vector<std::string> all_texts(const std::string& alphabet, std::size_t max_length) {
    std::vector<std::string> texts = {""};
    std::vector<std::string> level = {""};
    for (std::size_t length = 1; length <= max_length; ++length) {
        std::vector<std::string> next;
        for (const auto& text : level) {
            for (const char c : alphabet) {
                next.push_back(text + c);
            }
        }
        texts.insert(texts.end(), next.begin(), next.end());
        level = std::move(next);
    }
    return texts;
}

// Keys the grammar could misread that the exhaustive alphabet below does not reach.
const std::vector<std::string>& awkward_keys() {
    static const std::vector<std::string> keys = {
        "007",
        "+3",
        "3",
        "18446744073709551615",
        "18446744073709551616",
        "-0",
        " 1",
        "1 ",
        "a.b",
        "a]b",
        "it's",
        "\\",
        "'",
        "''",
        "'''",
        "\"",
        "\"'\"",
        "\\'",
        "['x']",
        "a['b']c",
        "\xc3\xa9",
        "\xe6\x97\xa5\xe6\x9c\xac.\xf0\x9f\x98\x80",
        "\xd9\xa3",
        std::string("a\0b", 3),
    };
    return keys;
}

// A str key, written as an item or as an attribute, reads back as the parent's steps and one
// text key equal to it: for every key of the grammar's own characters up to four long.
TEST(PathChild, EveryTextKeyRoundTrips) {
    std::vector<std::string> keys = all_texts("a0+.[]'\"\\", 4);
    for (const auto& c : attribute_cases()) keys.push_back(c.key);
    keys.insert(keys.end(), awkward_keys().begin(), awkward_keys().end());
    for (const auto& parent : parents()) {
        Segments expected = parse_path(parent);
        expected.emplace_back(K(""));
        for (const auto& key : keys) {
            expected.back() = K(key);
            EXPECT_EQ(parse_path(item_child_path(parent, key, true)), expected) << "item; parent: " << parent << " key: " << key;
            EXPECT_EQ(parse_path(attribute_child_path(parent, key)), expected)
                << "attribute; parent: " << parent << " key: " << key;
        }
    }
}

// --- Commit order -----------------------------------------------------------------------

TEST(PathDepth, CountsParsedSteps) {
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"", 0},         {"...", 0},        {"domain", 1},        {"[0]", 1},
        {"domain.a", 2}, {"domain[a]", 2},  {"domain['a.b']", 2}, {"domain['x]y'].z", 3},
        {"a..b", 2},     {"domain.x.y", 3}, {"a[0][1]", 3},       {"a[", 2},
    };
    for (const auto& [path, depth] : cases) EXPECT_EQ(zelvo::path_depth(path), depth) << path;
}

// Move-only, as recorded changes holding references are.
struct Change {
    std::string path;
    std::unique_ptr<int> value;
};

std::vector<Change> changes(const std::vector<std::pair<std::string, int>>& rows) {
    std::vector<Change> made;
    for (const auto& [path, value] : rows) made.push_back({path, std::make_unique<int>(value)});
    return made;
}

std::vector<int> values_of(const std::vector<Change>& ordered) {
    std::vector<int> values;
    for (const auto& change : ordered) values.push_back(*change.value);
    return values;
}

TEST(CommitOrder, ParentsFirstAndLogOrderWithinADepth) {
    std::vector<Change> log = changes({
        {"domain.x.y", 1},
        {"domain[a]", 2},
        {"domain", 3},
        {"domain.a", 4},
        {"domain[a]", 5},
        {"sig", 6},
        {"", 7},
    });
    zelvo::order_for_commit(log, &Change::path);
    EXPECT_EQ(values_of(log), (std::vector<int>{7, 3, 6, 2, 4, 5, 1}));
    EXPECT_EQ(log[1].path, "domain");
}

// Long enough that a sort which is not stable would show it.
TEST(CommitOrder, StableOverManyEqualDepths) {
    const std::vector<std::string> paths = {"a.b.c", "x", "a['k.k']", "a[0]", "q.r", "z[1][2]"};
    std::vector<std::pair<std::string, int>> rows;
    for (int i = 0; i < 300; ++i) rows.emplace_back(paths[(i * 7 + i / 5) % paths.size()], i);
    std::vector<Change> log = changes(rows);
    zelvo::order_for_commit(log, [](const Change& change) { return change.path; });  // a temporary text
    ASSERT_EQ(log.size(), rows.size());
    for (std::size_t i = 1; i < log.size(); ++i) {
        const std::size_t before = zelvo::path_depth(log[i - 1].path);
        const std::size_t here = zelvo::path_depth(log[i].path);
        ASSERT_LE(before, here) << "at " << i;
        if (before == here) {
            ASSERT_LT(*log[i - 1].value, *log[i].value) << "at " << i;
        }
    }
}

TEST(CommitOrder, EmptyLogAndFailingPathOf) {
    std::vector<Change> empty;
    zelvo::order_for_commit(empty, &Change::path);
    EXPECT_TRUE(empty.empty());

    std::vector<Change> log = changes({{"a.b", 1}, {"a", 2}, {"boom", 3}});
    const auto failing = [](const Change& change) -> std::string_view {
        if (change.path == "boom") throw std::runtime_error("path_of failed");
        return change.path;
    };
    EXPECT_THROW(zelvo::order_for_commit(log, failing), std::runtime_error);
    EXPECT_EQ(values_of(log), (std::vector<int>{1, 2, 3}));
}

}  // namespace
