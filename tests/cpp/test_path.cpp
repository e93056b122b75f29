// Tests of the path grammar and of the child-path writers that must read back through it.
#include "structures_helper/path.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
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

using zelvo::PathSegment;
using zelvo::parse_path;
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
        {"a[1:]", {K("a"), K("1:")}},  // the byte just past '9'
        {"a[/]", {K("a"), K("/")}},    // the byte just before '0'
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

// --- Child paths ------------------------------------------------------------------------

struct ChildCase {
    std::string key;
    std::string written;  // under the parent "p"
};

const std::vector<ChildCase>& child_cases() {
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

TEST(PathChild, KeyFormsAndRoundTrip) {
    const std::vector<std::string> parents = {"", "p", "a.b[0]", "x['y.z']", "a]"};
    for (const auto& c : child_cases()) {
        EXPECT_EQ(zelvo::child_key_path("p", c.key), c.written) << "key: " << c.key;
        for (const auto& parent : parents) {
            Segments expected = parse_path(parent);
            expected.push_back(K(c.key));
            EXPECT_EQ(parse_path(zelvo::child_key_path(parent, c.key)), expected) << "parent: " << parent << " key: " << c.key;
        }
    }
}

TEST(PathParse, QuotedBracketsWithEscapes) {
    const std::vector<std::pair<std::string, Segments>> cases = {
        {"a['b]c']", {K("a"), K("b]c")}},
        {"a['it\\'s'].x", {K("a"), K("it's"), K("x")}},
        {"a[\"q\\\"\"]", {K("a"), K("q\"")}},
        {"a['a\\\\']", {K("a"), K("a\\")}},
        {"a['a\\b']", {K("a"), K("a\\b")}},       // other backslashes stay
        {"a['b\"]", {K("a"), K("b")}},            // no matching close: the plain rules
        {"a['open", {K("a"), K("open")}},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(parse_path(path), expected) << path;
}

TEST(PathChild, EmptyParentWritesTheKeyAlone) {
    EXPECT_EQ(zelvo::child_key_path("", "a"), "a");
    EXPECT_EQ(zelvo::child_key_path("", "a.b"), "['a.b']");
    EXPECT_EQ(zelvo::child_key_path("", ""), "['']");
}

TEST(PathChild, IndexForm) {
    EXPECT_EQ(zelvo::child_index_path("a", 3), "a[3]");
    EXPECT_EQ(zelvo::child_index_path("", 0), "[0]");
    EXPECT_EQ(parse_path(zelvo::child_index_path("a['x.y']", UINT64_MAX)),
              (Segments{K("a"), K("x.y"), I(UINT64_MAX)}));
}

TEST(PathChild, PlainProxyForms) {
    EXPECT_EQ(zelvo::dot_child_path("a", "b"), "a.b");
    EXPECT_EQ(zelvo::dot_child_path("", "b"), "b");
    EXPECT_EQ(zelvo::bracket_child_path("a", "k.x"), "a[k.x]");
    EXPECT_EQ(zelvo::bracket_child_path("", "k"), "k");
}

// Every text over the alphabet up to the given length, the empty text included.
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

// Every key over an alphabet of the grammar's own characters is written so that it reads back.
TEST(PathChild, EveryKeyRoundTrips) {
    for (const auto& key : all_texts("a0.[]'\"\\", 4)) {
        EXPECT_EQ(parse_path(zelvo::child_key_path("", key)), Segments{K(key)}) << "key: " << key;
        EXPECT_EQ(parse_path(zelvo::child_key_path("p", key)), (Segments{K("p"), K(key)})) << "key: " << key;
    }
}

}  // namespace
